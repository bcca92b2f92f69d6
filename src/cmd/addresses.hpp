#pragma once
// Turns the "server" option into the multiaddrs the client dials.
#include <string_view>
#include <vector>

#include "multiaddr/multiaddr.hpp"
#include "util/result.hpp"

namespace peerexit::cmd {

// Splits `server` at every comma (pieces are not trimmed; empty pieces are
// kept), skips pieces that do not contain `protocol` as a substring (an
// empty `protocol` keeps all), and parses the rest in order. The first
// piece that does not parse ends it with that piece's error. A filter that
// keeps no piece is an error naming the pieces it dropped.
Result<std::vector<multiaddr::Multiaddr>> parseAddresses(std::string_view server,
                                                         std::string_view protocol);

}  // namespace peerexit::cmd
