#pragma once
// What a proxied request says about how its target is reached, turned into
// the dialer's terms. Two header fields, whose names are settings, choose
// the address family of a CONNECT exit: a non-empty IPv6 field asks for
// IPv6, a non-empty IPv4 field cancels that. Both paths take the fields out
// of the request, so they never travel on towards the target.
#include <memory>
#include <string>
#include <string_view>

#include "client/request.hpp"
#include "dialer/dialer.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/result.hpp"

namespace peerexit::client {

// The names of the two family fields ("ipv4-key", "ipv6-key").
struct FamilyFields {
  std::string ipv4;
  std::string ipv6;
};

// Removes each family field whose first value is not empty (a field with
// an empty first value counts as absent and stays) and returns the family
// they asked for. Names match without regard to case.
dialer::Family take_family(Header& header, const FamilyFields& names);

// A CONNECT authority split at its last colon, brackets off an IPv6
// literal: "[::1]:443" -> "::1", "443". Without a colon the port is empty.
struct Authority {
  std::string host;
  std::string port;
};
Authority split_authority(std::string_view authority);

// The tunnel's dial: takes the family fields out of `req` and asks `dialer`
// for the host and port of its authority in the family they chose, until
// `stop` ends.
awaitable<Result<std::unique_ptr<ByteStream>>> dial_tunnel_target(dialer::Dialer& dialer, Request& req,
                                                                const FamilyFields& names,
                                                                Context stop = Context::background());

}  // namespace peerexit::client
