#pragma once
// What a stream asks before it lets its peer send more than it could so far:
// the receive window is what the peer may make us buffer.
#include <cstddef>

namespace peerexit::p2p {

class MemoryBudget {
 public:
  virtual ~MemoryBudget() = default;
  // Takes `bytes` more; false means the stream makes do with what it has.
  virtual bool grow(std::size_t bytes) = 0;
  // Takes `bytes` that the stream cannot do without (a buffer it must
  // hold), checked as a new stream's memory is; false: over budget.
  virtual bool take(std::size_t bytes) { return grow(bytes); }
  // Gives back what grow() or take() took.
  virtual void give_back(std::size_t bytes) { (void)bytes; }
};

}  // namespace peerexit::p2p
