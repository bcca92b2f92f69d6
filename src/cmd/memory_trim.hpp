#pragma once
// After a burst of traffic the allocator keeps the memory its buffers
// freed (a few MiB after one fast tunnel). Once traffic calms down the
// agent hands it back to the system, so its resident size returns to what
// it actually holds.
#include <cstdint>

#include "util/asio.hpp"

namespace peerexit::cmd {

// Fed the bytes relayed in each period: says when to trim, once per burst.
class TrimRule {
 public:
  // A period with at least this much relayed is busy; one with less than
  // kCalm after a busy one (however long ago) asks for a trim.
  static constexpr std::uint64_t kBusy = 1 << 20;
  static constexpr std::uint64_t kCalm = 64 << 10;

  bool after_period(std::uint64_t bytes);

 private:
  bool owed_ = false;
};

// Looks at the relayed byte counters every second on the agent's loop.
void start_memory_trim(asio::any_io_executor ex);

}  // namespace peerexit::cmd
