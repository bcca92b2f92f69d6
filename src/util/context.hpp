#pragma once
// A cancellation context in the spirit of Go's context.Context: it ends on
// cancel() or when its deadline passes, and operations bound by it close
// their I/O objects from an on_done callback. Single-threaded: use it on
// the executor it was made with.
#include <cstdint>
#include <functional>
#include <memory>

#include "util/asio.hpp"
#include "util/errors.hpp"

namespace peerexit {

class Context {
 public:
  struct State;

  // A context that never ends.
  static Context background();
  // Ends at `deadline` (err(): errc::deadline_exceeded) or on cancel().
  static Context with_deadline(asio::any_io_executor ex, SteadyClock::time_point deadline);
  static Context with_timeout(asio::any_io_executor ex, SteadyClock::duration d);
  // Ends only on cancel() (err(): errc::canceled).
  static Context with_cancel(asio::any_io_executor ex);

  bool done() const;
  // Clear while live; errc::canceled or errc::deadline_exceeded once ended.
  error_code err() const;
  // time_point::max() when there is none.
  SteadyClock::time_point deadline() const;
  void cancel() const;

  // Runs `fn` once when the context ends (at once, if it already has).
  // Destroying the returned Registration unregisters it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_done(std::function<void()> fn) const;

  // Completes when the context ends. A background context never completes.
  awaitable<void> wait() const;

 private:
  std::shared_ptr<State> state_;  // null for background
};

}  // namespace peerexit
