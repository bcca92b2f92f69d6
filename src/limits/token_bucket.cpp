/*
 * Paces byte grants with a token bucket and a first-come queue. The bucket works out its balance
 * from the times passed in and has no timer; the limiter supplies the clock and suspends readers,
 * of which only the head of the queue asks the bucket.
 */
#include "limits/token_bucket.hpp"

#include <algorithm>
#include <cmath>

namespace peerexit::limits {

namespace {

// NaN is tested first because std::clamp would let it through.
double held_rate(double r) { return std::isnan(r) ? kMinRate : std::clamp(r, kMinRate, kMaxRate); }

}  // namespace

// Each member builds on the one before, in declaration order. 1,000,000 bytes/s gives a capacity
// of 100,000; 5 bytes/s would give 0.5, raised to 1 so that a one-byte take can succeed.
TokenBucket::TokenBucket(double bytes_per_second, SteadyClock::time_point now)
    : rate_(held_rate(bytes_per_second)),
      capacity_(std::max(1.0, rate_ * std::chrono::duration<double>(kBurst).count())),
      max_grant_(std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(capacity_)))),
      tokens_(capacity_),
      last_(now) {}

void TokenBucket::refill(SteadyClock::time_point now) {
  if (now <= last_) return;
  tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  last_ = now;
}

double TokenBucket::tokens(SteadyClock::time_point now) {
  refill(now);
  return tokens_;
}

SteadyClock::duration TokenBucket::take(SteadyClock::time_point now, std::size_t n) {
  refill(now);
  const double want = static_cast<double>(std::min(std::max<std::size_t>(n, 1), max_grant_));
  if (tokens_ >= want) {
    tokens_ -= want;
    return SteadyClock::duration::zero();
  }
  // At 1000 bytes/s, wanting 100 with 40 held leaves 60 missing, a wait of 60 ms.
  const auto missing = std::chrono::duration<double>((want - tokens_) / rate_);
  // Rounded up, so the wake-up never comes a tick too early.
  return std::max<SteadyClock::duration>(std::chrono::ceil<SteadyClock::duration>(missing),
                                         SteadyClock::duration(1));
}

void TokenBucket::refund(SteadyClock::time_point now, std::size_t n) {
  refill(now);
  tokens_ = std::min(capacity_, tokens_ + static_cast<double>(n));
}

struct RateLimiter::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, SteadyClock::time_point::max()) {}
  asio::steady_timer timer;
};

RateLimiter::RateLimiter(asio::any_io_executor ex, double bytes_per_second, Clock clock)
    : ex_(std::move(ex)), clock_(std::move(clock)), bucket_(bytes_per_second, clock_()) {}

awaitable<std::size_t> RateLimiter::acquire(std::size_t want) {
  const std::size_t grant = std::clamp<std::size_t>(want, 1, bucket_.max_grant());
  // The empty-queue test comes first so that a newcomer cannot overtake readers already waiting.
  if (queue_.empty() && bucket_.take(clock_(), grant) == SteadyClock::duration::zero()) co_return grant;
  auto me = std::make_shared<Waiter>(ex_);
  queue_.push_back(me);
  for (;;) {
    if (queue_.front() == me) {
      const auto wait = bucket_.take(clock_(), grant);
      if (wait == SteadyClock::duration::zero()) break;
      me->timer.expires_after(wait);
    } else {
      me->timer.expires_at(SteadyClock::time_point::max());
    }
    error_code ignored;
    // Expiry and cancel() both just lead to another look at the queue and the bucket.
    co_await me->timer.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  queue_.pop_front();
  // The next in line works out its own wait from what is left.
  wake_head();
  co_return grant;
}

void RateLimiter::refund(std::size_t unused) {
  if (unused == 0) return;
  bucket_.refund(clock_(), unused);
  wake_head();
}

void RateLimiter::wake_head() {
  // Cancelling only wakes the head; it takes its tokens itself.
  if (!queue_.empty()) queue_.front()->timer.cancel();
}

}  // namespace peerexit::limits
