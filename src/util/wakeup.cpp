/*
 * Waiters share one cancelable context, which wake() ends and discards, so each round has its own.
 */
#include "util/wakeup.hpp"

#include <utility>

namespace peerexit {

awaitable<void> Wakeup::wait() {
  if (!waiting_) waiting_ = Context::with_cancel(ex_);
  const Context signal = *waiting_;
  co_await signal.wait();
}

void Wakeup::wake() {
  if (!waiting_) return;
  const Context signal = std::move(*waiting_);
  // Cleared before the cancel, so a task that waits again joins a new signal.
  waiting_.reset();
  signal.cancel();
}

}  // namespace peerexit
