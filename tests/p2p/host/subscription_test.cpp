// Connectedness subscriptions: events in order to a waiting receiver; close
// ends them, and a receiver still waiting goes with its io_context.
#include "p2p/host/subscription.hpp"

#include <gtest/gtest.h>

namespace peerexit::p2p {
namespace {

PeerId new_peer() { return PeerId::from_public_key(crypto::PrivateKey::generate_ed25519().value().public_key()); }

// Reads events until the subscription ends.
awaitable<void> read_all(std::shared_ptr<Subscription> sub, std::vector<ConnectednessEvent>* got, bool* ended) {
  while (auto e = co_await sub->next()) got->push_back(std::move(*e));
  *ended = true;
}

TEST(Subscription, DeliversInOrderUntilClosed) {
  asio::io_context io;
  Subscribers subs;
  auto sub = subs.add();
  const auto a = new_peer();
  const auto b = new_peer();
  subs.emit({a, Connectedness::Connected});  // queued before anyone waits
  std::vector<ConnectednessEvent> got;
  bool ended = false;
  asio::co_spawn(io, read_all(sub, &got, &ended), asio::detached);
  io.poll();
  ASSERT_EQ(got.size(), 1u);

  subs.emit({a, Connectedness::NotConnected, "reset by peer"});
  subs.emit({b, Connectedness::Connected});
  io.poll();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].peer, a);
  EXPECT_EQ(got[1].connectedness, Connectedness::NotConnected);
  EXPECT_EQ(got[1].reason, "reset by peer");
  EXPECT_EQ(got[2].peer, b);
  EXPECT_FALSE(ended);

  subs.close_all();
  io.poll();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(sub->closed());
}

TEST(Subscription, CloseDropsWhatIsQueued) {
  asio::io_context io;
  Subscribers subs;
  auto sub = subs.add();
  subs.emit({new_peer(), Connectedness::Connected});
  sub->close();
  sub->push({new_peer(), Connectedness::Connected});  // after the end: dropped
  std::vector<ConnectednessEvent> got;
  bool ended = false;
  asio::co_spawn(io, read_all(sub, &got, &ended), asio::detached);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got.empty());
}

// A receiver that owns its subscription and still waits when its
// io_context goes is freed with the context's other pending work.
TEST(Subscription, AWaitingReceiverGoesWithItsContext) {
  std::weak_ptr<Subscription> weak;
  std::vector<ConnectednessEvent> got;
  bool ended = false;
  {
    asio::io_context io;
    Subscribers subs;
    auto sub = subs.add();
    weak = sub;
    asio::co_spawn(io, read_all(std::move(sub), &got, &ended), asio::detached);
    io.poll();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace peerexit::p2p
