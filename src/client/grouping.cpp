/*
 * Sorts server addresses into one record per peer in a single pass; the first bad address ends it
 * and no partial list is returned.
 */
#include "client/grouping.hpp"

#include <cstddef>
#include <unordered_map>

namespace peerexit::client {

Result<std::vector<AddrInfo>> group_addresses(const std::vector<multiaddr::Multiaddr>& addresses) {
  std::vector<AddrInfo> out;
  std::unordered_map<p2p::PeerId, std::size_t> index;
  for (const auto& addr : addresses) {
    auto split = addr.split_p2p();
    if (!split) return fail("invalid p2p multiaddr: " + addr.to_string());
    auto id = p2p::PeerId::from_bytes(split->second);
    if (!id) return fail(id.error());
    // A known peer keeps its first slot: addresses of A, B, A go to slots 0, 1, 0.
    auto [it, fresh] = index.try_emplace(*id, out.size());
    if (fresh) out.push_back(AddrInfo{*id, {}});
    if (!split->first.empty()) out[it->second].Addrs.push_back(std::move(split->first));
  }
  return out;
}

}  // namespace peerexit::client
