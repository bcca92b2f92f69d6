#pragma once
// Server addresses grouped by peer: every address must end in the
// server's "/p2p/<id>" component; what stands before it is how to reach it.
#include <vector>

#include "multiaddr/multiaddr.hpp"
#include "client/config.hpp"
#include "util/result.hpp"

namespace peerexit::client {

// One record per distinct peer ID, in order of first sight, each with its
// transport addresses in list order (duplicates kept). An address that is
// only "/p2p/<id>" makes the record without adding an address. Fails with
// "invalid p2p multiaddr" when any address does not end in "/p2p/".
Result<std::vector<AddrInfo>> group_addresses(const std::vector<multiaddr::Multiaddr>& addresses);

}  // namespace peerexit::client
