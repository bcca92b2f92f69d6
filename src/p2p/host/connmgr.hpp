#pragma once
// Which connections the connection manager closes in one trim round: none
// while fewer than high_water are open; otherwise connections past their
// grace period, oldest first, until low_water would remain.
#include <cstdint>
#include <vector>

#include "p2p/host/host.hpp"

namespace peerexit::p2p {

struct TrimCandidate {
  std::uint64_t id;
  SteadyClock::time_point opened;
};

std::vector<std::uint64_t> select_trim(std::vector<TrimCandidate> conns, const ConnManagerConfig& cfg,
                                       SteadyClock::time_point now);

}  // namespace peerexit::p2p
