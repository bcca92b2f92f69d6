#include "util/task_group.hpp"

#include <optional>
#include <utility>

namespace peerexit {

struct TaskGroup::State {
  explicit State(asio::any_io_executor e) : ex(e), stop(Context::with_cancel(e)) {}
  asio::any_io_executor ex;
  Context stop;
  std::size_t live = 0;
  // Ends when the count reaches zero; made by join() while tasks run.
  std::optional<Context> idle;
};

namespace {

// Counts a task from its spawning to the end of its frame, however it
// ends (also when it never started).
class Count {
 public:
  explicit Count(std::shared_ptr<TaskGroup::State> s) : state_(std::move(s)) { ++state_->live; }
  Count(Count&& other) noexcept : state_(std::move(other.state_)) {}
  Count(const Count&) = delete;
  Count& operator=(const Count&) = delete;
  Count& operator=(Count&&) = delete;
  ~Count() {
    if (!state_ || --state_->live != 0 || !state_->idle) return;
    const Context idle = std::move(*state_->idle);
    state_->idle.reset();
    idle.cancel();
  }

 private:
  std::shared_ptr<TaskGroup::State> state_;
};

awaitable<void> run(Count count, awaitable<void> task) {
  static_cast<void>(count);
  co_await std::move(task);
}

}  // namespace

TaskGroup::TaskGroup(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

const Context& TaskGroup::context() const { return state_->stop; }

void TaskGroup::spawn(awaitable<void> task) {
  if (stopped()) return;
  asio::co_spawn(state_->ex, run(Count(state_), std::move(task)), asio::detached);
}

awaitable<void> TaskGroup::counted(awaitable<void> task) { return run(Count(state_), std::move(task)); }

void TaskGroup::stop() { state_->stop.cancel(); }

bool TaskGroup::stopped() const { return state_->stop.done(); }

std::size_t TaskGroup::live() const { return state_->live; }

namespace {

// The signal that ends when the count reaches zero.
Context idle_signal(TaskGroup::State& state) {
  if (!state.idle) state.idle = Context::with_cancel(state.ex);
  return *state.idle;
}

}  // namespace

awaitable<void> TaskGroup::join() {
  auto state = state_;
  if (state->live == 0) co_return;
  const Context idle = idle_signal(*state);
  co_await idle.wait();
}

awaitable<bool> TaskGroup::join(SteadyClock::duration limit) {
  auto state = state_;
  if (state->live == 0) co_return true;
  const Context idle = idle_signal(*state);
  // Ends with the count or at the limit, whichever comes first.
  const Context either = Context::with_timeout(state->ex, limit);
  auto joined = idle.on_done([either] { either.cancel(); });
  co_await either.wait();
  co_return state->live == 0;
}

}  // namespace peerexit
