#pragma once
// Wakes the tasks waiting on it, as often as it is told to. A wake with
// nobody waiting is not kept: a waiter looks at the state it cares about
// before it waits, and again after. Single-threaded, like Context.
#include <optional>

#include "util/asio.hpp"
#include "util/context.hpp"

namespace peerexit {

class Wakeup {
 public:
  explicit Wakeup(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  // Completes at the next wake().
  awaitable<void> wait();
  void wake();

 private:
  asio::any_io_executor ex_;
  // The signal of the current waiters; empty while nobody waits.
  std::optional<Context> waiting_;
};

}  // namespace peerexit
