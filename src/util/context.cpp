/*
 * Implements a context as shared state that ends once, by cancel or by its timer, and then runs
 * the registered callbacks. Copies of a Context share that state, so cancelling one ends them all;
 * a background context has no state and ignores cancel. on_done hands out a Registration that
 * finds its callback again by id. wait builds on it: its callback cancels a timer, which resumes
 * the waiting coroutine.
 */
#include "util/context.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace peerexit {

struct Context::State {
  bool done = false;
  error_code err;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  // Only a context with a deadline has a timer: making one costs a
  // service lookup, and cancel-only contexts are made per request.
  std::optional<asio::steady_timer> timer;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;

  // The first reason wins, as later calls return early. done is set before the callbacks run, so
  // an on_done made inside one runs its function at once instead of joining the list.
  void finish(error_code e) {
    if (done) return;
    done = true;
    err = e;
    if (timer) timer->cancel();
    // Callbacks may unregister others or themselves: run a moved-out copy.
    auto cbs = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, fn] : cbs) fn();
  }
};

Context Context::background() { return Context(); }

Context Context::with_deadline(asio::any_io_executor ex, SteadyClock::time_point deadline) {
  Context c;
  c.state_ = std::make_shared<State>();
  c.state_->deadline = deadline;
  if (deadline <= SteadyClock::now()) {
    c.state_->done = true;
    c.state_->err = make_error_code(errc::deadline_exceeded);
    return c;
  }
  c.state_->timer.emplace(ex, deadline);
  // Weak because the state owns the timer: a strong reference in the handler would keep the state
  // alive until the deadline or a cancel.
  std::weak_ptr<State> weak = c.state_;
  c.state_->timer->async_wait([weak](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->finish(make_error_code(errc::deadline_exceeded));
  });
  return c;
}

Context Context::with_timeout(asio::any_io_executor ex, SteadyClock::duration d) {
  auto now = SteadyClock::now();
  auto max_left = SteadyClock::time_point::max() - now;
  // now + d would overflow for a huge d such as duration::max(), so the deadline is capped at
  // time_point::max().
  return with_deadline(ex, d >= max_left ? SteadyClock::time_point::max() : now + d);
}

Context Context::with_cancel(asio::any_io_executor) {
  Context c;
  c.state_ = std::make_shared<State>();
  return c;
}

bool Context::done() const { return state_ && state_->done; }

error_code Context::err() const { return state_ ? state_->err : error_code(); }

SteadyClock::time_point Context::deadline() const {
  return state_ ? state_->deadline : SteadyClock::time_point::max();
}

void Context::cancel() const {
  if (state_) state_->finish(make_error_code(errc::canceled));
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    this->~Registration();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  auto s = state_.lock();
  // Nothing to remove when the state is gone or the id is 0, as in a moved-from registration.
  if (!s || id_ == 0) return;
  auto& cbs = s->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id_) {
      cbs.erase(it);
      break;
    }
  }
  id_ = 0;
}

Context::Registration Context::on_done(std::function<void()> fn) const {
  Registration r;
  if (!state_) return r;  // background: never ends
  if (state_->done) {
    fn();
    return r;
  }
  r.id_ = state_->next_id++;
  state_->callbacks.emplace_back(r.id_, std::move(fn));
  r.state_ = state_;
  return r;
}

awaitable<void> Context::wait() const {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, SteadyClock::time_point::max());
  if (!state_) {
    // Never ends: wait until the coroutine's own I/O is torn down.
    error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    co_return;
  }
  if (state_->done) co_return;
  // Declared after t, so it unregisters before the timer its callback refers to is destroyed.
  auto reg = on_done([&t] { t.cancel(); });
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

}  // namespace peerexit
