#pragma once
// A token bucket of bytes: filled at the limit's rate, holding at most
// 100 ms worth, so a burst after a quiet spell stays short. The core takes
// the time as an argument (tests drive it with a clock of their own); the
// limiter around it makes readers wait their turn.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "limits/units.hpp"
#include "util/asio.hpp"

namespace peerexit::limits {

inline constexpr std::chrono::milliseconds kBurst{100};

class TokenBucket {
 public:
  // Full at `now`. The rate is held within [kMinRate, kMaxRate] (a value
  // that is not a number counts as the lowest), so a grant is never less
  // than one byte and a wait never overflows.
  TokenBucket(double bytes_per_second, SteadyClock::time_point now);

  double rate() const { return rate_; }
  // The most one take may ask for: 100 ms worth, at least one byte.
  std::size_t max_grant() const { return max_grant_; }

  // Takes `n` tokens (at most max_grant()) when there are that many and
  // returns zero; otherwise takes nothing and returns how long until there
  // will be.
  SteadyClock::duration take(SteadyClock::time_point now, std::size_t n);
  // Gives back tokens taken and not used (a read that brought less).
  void refund(SteadyClock::time_point now, std::size_t n);
  double tokens(SteadyClock::time_point now);

 private:
  void refill(SteadyClock::time_point now);
  double rate_;
  double capacity_;
  std::size_t max_grant_;
  double tokens_;
  SteadyClock::time_point last_;
};

// One direction's limit, shared by every tunnel and plain relay. Grants
// go in the order they were asked for, each at most 100 ms worth, so a
// busy tunnel cannot starve the others: after each read it queues again
// behind those already waiting. Runs on one executor (the network thread).
class RateLimiter {
 public:
  using Clock = std::function<SteadyClock::time_point()>;
  RateLimiter(asio::any_io_executor ex, double bytes_per_second, Clock clock = &SteadyClock::now);

  // Waits for its turn and returns how many bytes the caller may read now:
  // min(want, 100 ms worth), at least one.
  awaitable<std::size_t> acquire(std::size_t want);
  // `unused` bytes of a grant were not read after all.
  void refund(std::size_t unused);

  double rate() const { return bucket_.rate(); }
  std::size_t waiting() const { return queue_.size(); }

 private:
  struct Waiter;
  void wake_head();
  asio::any_io_executor ex_;
  Clock clock_;
  TokenBucket bucket_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace peerexit::limits
