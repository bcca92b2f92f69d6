// Tasks started apart and ended together, and the wake-ups they wait on.
#include "util/task_group.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "util/wakeup.hpp"

namespace peerexit {
namespace {

// Waits for the group's stop, then counts itself out.
awaitable<void> until_stopped(Context stop, int* ended) {
  co_await stop.wait();
  ++*ended;
}

awaitable<void> wait_twice(Wakeup* w, int* woken) {
  co_await w->wait();
  ++*woken;
  co_await w->wait();
  ++*woken;
}

TEST(TaskGroup, JoinWaitsForEveryTaskStoppedOrNot) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  int ended = 0;
  group.spawn(until_stopped(group.context(), &ended));
  group.spawn(until_stopped(group.context(), &ended));
  // A task someone else starts, counted while it runs.
  asio::co_spawn(io, group.counted(until_stopped(group.context(), &ended)), asio::detached);
  io.poll();
  EXPECT_EQ(group.live(), 3u);

  std::optional<bool> joined;
  asio::co_spawn(io, group.join(std::chrono::hours(1)), [&](std::exception_ptr, bool j) { joined = j; });
  io.poll();
  EXPECT_FALSE(joined);  // nothing has stopped them yet

  group.stop();
  io.run();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group.live(), 0u);
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);

  // Stopped: new tasks are dropped unstarted, and joining finds none.
  group.spawn(until_stopped(group.context(), &ended));
  EXPECT_EQ(group.live(), 0u);
}

TEST(TaskGroup, JoinGivesUpAtItsLimit) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  auto never = Context::with_cancel(io.get_executor());
  int ended = 0;
  group.spawn(until_stopped(never, &ended));
  std::optional<bool> joined;
  asio::co_spawn(io, group.join(std::chrono::milliseconds(1)), [&](std::exception_ptr, bool j) { joined = j; });
  while (!joined) io.run_one();
  EXPECT_FALSE(*joined);
  EXPECT_EQ(group.live(), 1u);
  never.cancel();
  io.run();
  EXPECT_EQ(group.live(), 0u);
  EXPECT_EQ(ended, 1);
}

TEST(Wakeup, WakesTheWaitersOfTheMomentOnly) {
  asio::io_context io;
  Wakeup w(io.get_executor());
  w.wake();  // nobody waits: not kept
  int woken = 0;
  asio::co_spawn(io, wait_twice(&w, &woken), asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);
  w.wake();
  io.poll();
  EXPECT_EQ(woken, 1);
  w.wake();
  io.poll();
  EXPECT_EQ(woken, 2);
}

}  // namespace
}  // namespace peerexit
