// The token bucket against a clock of the test's own, and the order in
// which the limiter hands out grants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "limits/token_bucket.hpp"

namespace peerexit::limits {
namespace {

using namespace std::chrono_literals;

TEST(TokenBucket, BurstIsAHundredMillisecondsWorth) {
  SteadyClock::time_point t{};
  TokenBucket b(10e6, t);
  EXPECT_EQ(b.max_grant(), 1'000'000u);
  EXPECT_EQ(b.take(t, 1'000'000), SteadyClock::duration::zero());
  // Empty: one more byte is a tenth of a microsecond away.
  const auto wait = b.take(t, 1);
  EXPECT_GT(wait, SteadyClock::duration::zero());
  EXPECT_LE(wait, 1us);
  // A long quiet spell refills no more than the burst.
  t += 10s;
  EXPECT_EQ(b.take(t, 1'000'000), SteadyClock::duration::zero());
  const auto refill = b.take(t, 1000);
  EXPECT_GE(refill, 100us);
  EXPECT_LE(refill, 101us);
  // A take larger than the burst is one burst.
  t += 100ms;
  EXPECT_EQ(b.take(t, 50'000'000), SteadyClock::duration::zero());
  EXPECT_LT(b.tokens(t), 1.0);
}

TEST(TokenBucket, RefundsComeBackUpToTheBurst) {
  SteadyClock::time_point t{};
  TokenBucket b(1000, t);  // burst: 100 bytes
  EXPECT_EQ(b.take(t, 100), SteadyClock::duration::zero());
  b.refund(t, 60);
  EXPECT_DOUBLE_EQ(b.tokens(t), 60);
  b.refund(t, 500);
  EXPECT_DOUBLE_EQ(b.tokens(t), 100);
}

TEST(TokenBucket, TinyRatesStillGrantAByte) {
  SteadyClock::time_point t{};
  TokenBucket b(2, t);
  EXPECT_EQ(b.max_grant(), 1u);
  EXPECT_EQ(b.take(t, 4096), SteadyClock::duration::zero());
  EXPECT_EQ(b.take(t, 4096), 500ms);
}

// Whatever rate it is given, the bucket grants at least a byte, at most
// 100 ms of the highest rate, and makes a reader wait a second at most for
// the next byte: never a grant of nothing to spin on, never a wait that
// overflows.
TEST(TokenBucket, GrantIsNeverZeroAtTheEdges) {
  const struct {
    double rate, held;
  } cases[] = {
      {kMinRate, kMinRate},
      {kMaxRate, kMaxRate},
      {0, kMinRate},
      {-1, kMinRate},
      {1e-30, kMinRate},
      {std::nan(""), kMinRate},
      {1e21, kMaxRate},  // 1000000000TB/s
      {1.9e20, kMaxRate},  // 100 ms worth just past 2^64
      {std::numeric_limits<double>::infinity(), kMaxRate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    SteadyClock::time_point t{};
    TokenBucket b(c.rate, t);
    EXPECT_EQ(b.rate(), c.held);
    EXPECT_GE(b.max_grant(), 1u);
    EXPECT_LE(b.max_grant(), static_cast<std::size_t>(kMaxRate / 10));
    EXPECT_EQ(b.take(t, b.max_grant()), SteadyClock::duration::zero());
    const auto wait = b.take(t, 1);
    EXPECT_GT(wait, SteadyClock::duration::zero());
    EXPECT_LE(wait, 1s);

    asio::io_context io;
    RateLimiter lim(io.get_executor(), c.rate);
    std::size_t got = 0;
    asio::co_spawn(io, [&]() -> awaitable<void> { got = co_await lim.acquire(SIZE_MAX); }, asio::detached);
    io.run_for(10s);  // only a bound: a full bucket grants at once
    EXPECT_GE(got, 1u);
    EXPECT_EQ(got, b.max_grant());
  }
}

// Over a long run with the clock following the waits exactly, what passes
// is the rate times the time plus at most one burst.
TEST(TokenBucket, LongRunFollowsTheRate) {
  for (double rate : {10e6, 1.25e6, 3333.0}) {
    SteadyClock::time_point t{};
    TokenBucket b(rate, t);
    const auto end = t + 20s;
    double passed = 0;
    const std::size_t chunk = 16384;
    while (t < end) {
      const auto wait = b.take(t, chunk);
      if (wait == SteadyClock::duration::zero()) {
        passed += static_cast<double>(std::min(chunk, b.max_grant()));
      } else {
        t += wait;
      }
    }
    const double expected = rate * 20;
    EXPECT_LE(passed, expected + rate * 0.1 + static_cast<double>(chunk)) << rate;
    EXPECT_GE(passed, expected - static_cast<double>(chunk)) << rate;
  }
}

// Readers that want more than they get queue again behind the others:
// once the burst is spent, grants go round in the order asked.
TEST(RateLimiter, GrantsGoRoundInTurn) {
  asio::io_context io;
  RateLimiter lim(io.get_executor(), 1e6);  // a 1000-byte grant every millisecond
  EXPECT_EQ(lim.rate(), 1e6);
  std::string order;
  auto reader = [&](char name, int grants) -> awaitable<void> {
    for (int i = 0; i < grants; ++i) {
      const std::size_t g = co_await lim.acquire(1000);
      EXPECT_EQ(g, 1000u);
      order += name;
      // The read itself.
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);
    }
  };
  asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await lim.acquire(100'000);  // the burst
    asio::co_spawn(io, reader('a', 4), asio::detached);
    asio::co_spawn(io, reader('b', 4), asio::detached);
    asio::co_spawn(io, reader('c', 4), asio::detached);
  }, asio::detached);
  io.run();
  EXPECT_EQ(order, "abcabcabcabc");
  EXPECT_EQ(lim.waiting(), 0u);
}

TEST(RateLimiter, GrantIsCappedAtTheBurst) {
  asio::io_context io;
  RateLimiter lim(io.get_executor(), 50'000);
  std::size_t got = 0, small = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    got = co_await lim.acquire(1 << 20);
    small = co_await lim.acquire(10);
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, 5000u);
  EXPECT_EQ(small, 10u);
}

}  // namespace
}  // namespace peerexit::limits
