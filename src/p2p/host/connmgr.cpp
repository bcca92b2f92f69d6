#include "p2p/host/connmgr.hpp"

#include <algorithm>

namespace peerexit::p2p {

std::vector<std::uint64_t> select_trim(std::vector<TrimCandidate> conns, const ConnManagerConfig& cfg,
                                       SteadyClock::time_point now) {
  std::vector<std::uint64_t> out;
  const auto n = static_cast<long>(conns.size());
  if (n < cfg.high_water) return out;
  std::stable_sort(conns.begin(), conns.end(),
                   [](const TrimCandidate& a, const TrimCandidate& b) { return a.opened < b.opened; });
  for (const auto& c : conns) {
    if (n - static_cast<long>(out.size()) <= cfg.low_water) break;
    if (now - c.opened < cfg.grace) break;  // sorted: the rest are younger
    out.push_back(c.id);
  }
  return out;
}

}  // namespace peerexit::p2p
