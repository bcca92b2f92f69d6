#pragma once
// Tasks that are started apart and ended together. Each task of the group
// runs under the group's context, which stop() ends, and is counted while
// it runs, so join() can wait for the last of them: whoever owns the group
// stops and joins it before anything the tasks use goes away.
// Single-threaded, like Context.
#include <cstddef>
#include <functional>
#include <memory>

#include "util/asio.hpp"
#include "util/context.hpp"

namespace peerexit {

class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex);

  // Ends with stop(); tasks of the group watch it.
  const Context& context() const;
  // Starts `task` on the group's executor unless the group has stopped
  // (then it is dropped unstarted).
  void spawn(awaitable<void> task);
  // Wraps `task` so that it counts as the group's while it runs, for tasks
  // someone else starts (the host's stream handlers).
  awaitable<void> counted(awaitable<void> task);
  void stop();
  bool stopped() const;
  // Tasks started and not yet ended.
  std::size_t live() const;
  // Completes once no task of the group is left.
  awaitable<void> join();
  // The same, giving up after `limit`: true when no task is left.
  awaitable<bool> join(SteadyClock::duration limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace peerexit
