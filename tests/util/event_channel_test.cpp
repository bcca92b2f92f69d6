// The event channel under the host's subscriptions: events arrive in order,
// close ends them (dropping what is queued), and a receiver that outlives
// its channel learns of the end.
#include "util/event_channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace peerexit {
namespace {

// A receiver may outlive its channel: it then learns of the end.
awaitable<void> receive_one(EventChannel<int>* ch, std::optional<int>* out, bool* done) {
  *out = co_await ch->receive();
  *done = true;
}

TEST(EventChannel, AReceiverWaitingWhenTheChannelGoesGetsTheEnd) {
  asio::io_context io;
  auto ch = std::make_unique<EventChannel<int>>();
  std::optional<int> got = 7;
  bool done = false;
  asio::co_spawn(io, receive_one(ch.get(), &got, &done), asio::detached);
  io.poll();
  EXPECT_FALSE(done);
  ch.reset();
  io.run();
  EXPECT_TRUE(done);
  EXPECT_FALSE(got);
}

awaitable<void> receive_all(EventChannel<int>* ch, std::vector<int>* got, bool* ended) {
  while (auto e = co_await ch->receive()) got->push_back(*e);
  *ended = true;
}

TEST(EventChannel, EventsArriveInOrderUntilClose) {
  asio::io_context io;
  EventChannel<int> ch;
  std::vector<int> got;
  bool ended = false;
  ch.send(1);
  asio::co_spawn(io, receive_all(&ch, &got, &ended), asio::detached);
  io.poll();
  ch.send(2);
  ch.send(3);
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // 4 goes straight to the waiting receiver; 5 is still queued at close.
  ch.send(4);
  ch.send(5);
  ch.close();
  ch.send(6);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace peerexit
