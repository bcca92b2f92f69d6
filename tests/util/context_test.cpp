/*
 * Checks how a Context ends, by cancel, by a timer or by a deadline already past, and which error
 * it then reports. Only the timeout case runs the io_context; the others expect done() and
 * callbacks to take effect inside the call itself.
 */
#include "util/context.hpp"

#include <gtest/gtest.h>

namespace peerexit {
namespace {

TEST(Context, BackgroundNeverEnds) {
  auto c = Context::background();
  EXPECT_FALSE(c.done());
  EXPECT_FALSE(c.err());
  EXPECT_EQ(c.deadline(), SteadyClock::time_point::max());
  c.cancel();  // no effect
  EXPECT_FALSE(c.done());
}

TEST(Context, CancelRunsCallbacksOnceAndReportsCanceled) {
  asio::io_context io;
  auto c = Context::with_cancel(io.get_executor());
  int runs = 0;
  auto r1 = c.on_done([&] { ++runs; });
  {
    // This registration ends with the block, before cancel(); if it still counted, runs would be
    // 101.
    auto dropped = c.on_done([&] { runs += 100; });
  }
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.err(), make_error_code(errc::canceled));
  EXPECT_EQ(c.err().message(), "context canceled");
  auto late = c.on_done([&] { ++runs; });  // already ended: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(Context, DeadlineEndsWaitAndCopiesShareState) {
  asio::io_context io;
  auto c = Context::with_timeout(io.get_executor(), std::chrono::milliseconds(5));
  Context copy = c;
  bool waited = false;
  // The context and flag are parameters, not captures: parameters live in the coroutine frame,
  // while captures would die with the temporary lambda.
  asio::co_spawn(io, [](Context ctx, bool* out) -> awaitable<void> {
    co_await ctx.wait();
    *out = true;
  }(copy, &waited), asio::detached);
  io.run();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.err().message(), "context deadline exceeded");
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  asio::io_context io;
  auto c = Context::with_deadline(io.get_executor(), SteadyClock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(c.done());
  EXPECT_EQ(c.err(), make_error_code(errc::deadline_exceeded));
}

}  // namespace
}  // namespace peerexit
