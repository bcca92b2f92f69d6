#include "p2p/rcmgr/resource_manager.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "util/errors.hpp"

namespace peerexit::p2p {
namespace {

constexpr std::int64_t MiB = 1024 * 1024;

TEST(ResourceLimits, MemoryBudgetsFollowTotalMemory) {
  struct Case {
    std::uint64_t total;
    std::int64_t system, peer, protocol, protocol_peer;
  } cases[] = {
      {512 * MiB, 128 * MiB, 64 * MiB, 64 * MiB, 16 * MiB},       // every floor
      {4096 * MiB, 512 * MiB, 64 * MiB, 64 * MiB, 32 * MiB},
      {24576 * MiB, 1024 * MiB, 128 * MiB, 128 * MiB, 64 * MiB},  // every ceiling
  };
  for (const auto& c : cases) {
    auto l = ResourceLimits::for_memory(c.total);
    EXPECT_EQ(l.system.memory, c.system) << c.total;
    EXPECT_EQ(l.peer.memory, c.peer) << c.total;
    EXPECT_EQ(l.protocol.memory, c.protocol) << c.total;
    EXPECT_EQ(l.protocol_peer.memory, c.protocol_peer) << c.total;
    EXPECT_EQ(l.transient.memory, 64 * MiB);
    EXPECT_EQ(l.conn.memory, 1 * MiB);
    EXPECT_EQ(l.stream.memory, 16 * MiB);
  }
  auto l = ResourceLimits::for_memory(1ull << 34);
  EXPECT_EQ(l.system.streams_in, 4096);
  EXPECT_EQ(l.transient.conns_in, 32);
  EXPECT_EQ(l.peer.streams_in, 512);
  EXPECT_EQ(l.peer.conns, 16);
  EXPECT_EQ(l.protocol.streams_in, 1024);
  EXPECT_EQ(l.protocol_peer.streams_in, 128);
  EXPECT_EQ(l.protocol_peer.streams_out, 256);
  EXPECT_GT(ResourceLimits::defaults().system.memory, 0);
}

PeerId peer() { return PeerId::from_public_key(crypto::PrivateKey::generate_ed25519()->public_key()); }

// With the default table, one peer may hold 128 inbound streams of one
// protocol (the 129th is refused), and others are unaffected; dropping a
// lease makes room again.
TEST(ResourceManager, ProtocolPerPeerInboundCap) {
  ResourceManager rm(ResourceLimits::for_memory(1ull << 34));
  auto a = peer(), b = peer();
  std::vector<ResourceManager::StreamLease> held;
  for (int i = 0; i < 128; ++i) {
    auto l = rm.open_stream(a, Direction::inbound);
    ASSERT_TRUE(l);
    ASSERT_TRUE(rm.set_protocol(*l, "/proxy/0.0.1")) << i;
    held.push_back(std::move(*l));
  }
  auto over = rm.open_stream(a, Direction::inbound);
  ASSERT_TRUE(over);
  auto refused = rm.set_protocol(*over, "/proxy/0.0.1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(make_error_code(errc::limit_exceeded)));
  EXPECT_NE(refused.error().text().find("resource limit exceeded"), std::string::npos);
  EXPECT_TRUE(rm.set_protocol(*over, "/authorization/0.0.1"));  // another protocol

  auto other = rm.open_stream(b, Direction::inbound);
  ASSERT_TRUE(other);
  EXPECT_TRUE(rm.set_protocol(*other, "/proxy/0.0.1"));

  held.pop_back();
  auto again = rm.open_stream(a, Direction::inbound);
  ASSERT_TRUE(again);
  EXPECT_TRUE(rm.set_protocol(*again, "/proxy/0.0.1"));
}

// Small limits, one scope at a time, and counts back to zero afterwards.
TEST(ResourceManager, EachScopeRefusesPastItsLimit) {
  auto a = peer();
  struct Case {
    const char* name;
    void (*tighten)(ResourceLimits&);
    int allowed;
  } cases[] = {
      {"transient", [](ResourceLimits& l) { l.transient.streams_in = 3; }, 3},
      {"peer", [](ResourceLimits& l) { l.peer.streams = 2; }, 2},
      {"system", [](ResourceLimits& l) { l.system.streams_in = 1; }, 1},
  };
  for (const auto& c : cases) {
    auto limits = ResourceLimits::for_memory(1ull << 34);
    c.tighten(limits);
    ResourceManager rm(limits);
    std::vector<ResourceManager::StreamLease> held;
    for (int i = 0; i < c.allowed; ++i) {
      auto l = rm.open_stream(a, Direction::inbound);
      ASSERT_TRUE(l) << c.name << " " << i;
      held.push_back(std::move(*l));
    }
    auto over = rm.open_stream(a, Direction::inbound);
    ASSERT_FALSE(over) << c.name;
    EXPECT_NE(over.error().text().find(c.name), std::string::npos) << over.error().text();
    held.clear();
    EXPECT_EQ(rm.streams_of_peer(a), std::make_pair(0, 0)) << c.name;
  }
}

TEST(ResourceManager, ConnectionsMoveFromTransientToPeer) {
  auto limits = ResourceLimits::for_memory(1ull << 34);
  limits.transient.conns_out = 1;
  ResourceManager rm(limits);
  auto a = peer();
  auto first = rm.open_connection(Direction::outbound, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(rm.open_connection(Direction::outbound, true));  // transient full
  ASSERT_TRUE(rm.set_peer(*first, a));
  auto second = rm.open_connection(Direction::outbound, true);  // room again
  ASSERT_TRUE(second);
  EXPECT_EQ(rm.connections(), std::make_pair(0, 2));
  first->release();
  second->release();
  EXPECT_EQ(rm.connections(), std::make_pair(0, 0));
}

// Every stream holds the memory it was opened with in each scope it sits
// in; the scope whose budget it would pass refuses it, naming itself, and
// everything held comes back when the leases go.
TEST(ResourceManager, StreamMemoryIsRefusedByTheScopeItWouldOverfill) {
  constexpr std::int64_t kStream = 256 * 1024;
  auto a = peer();
  struct Case {
    const char* name;
    void (*tighten)(ResourceLimits&);
    bool at_protocol;  // refused when the protocol is named, not at open
    bool named = true;  // the held streams named their protocol
  } cases[] = {
      {"system", [](ResourceLimits& l) { l.system.memory = 3 * kStream; }, false},
      {"transient", [](ResourceLimits& l) { l.transient.memory = 3 * kStream; }, false, false},
      {"peer:", [](ResourceLimits& l) { l.peer.memory = 3 * kStream; }, false},
      {"protocol:/proxy/0.0.1: ", [](ResourceLimits& l) { l.protocol.memory = 3 * kStream; }, true},
      {"protocol:/proxy/0.0.1-peer:", [](ResourceLimits& l) { l.protocol_peer.memory = 3 * kStream; }, true},
  };
  for (const auto& c : cases) {
    auto limits = ResourceLimits::for_memory(1ull << 34);
    c.tighten(limits);
    ResourceManager rm(limits);
    std::vector<ResourceManager::StreamLease> held;
    for (int i = 0; i < 3; ++i) {
      auto l = rm.open_stream(a, Direction::inbound, kStream);
      ASSERT_TRUE(l) << c.name << " " << i;
      if (c.named) {
        ASSERT_TRUE(rm.set_protocol(*l, "/proxy/0.0.1")) << c.name << " " << i;
      }
      held.push_back(std::move(*l));
    }
    EXPECT_EQ(rm.memory_of_peer(a), 3 * kStream);
    EXPECT_EQ(rm.memory_of_transient(), c.named ? 0 : 3 * kStream) << "named streams leave transient";
    auto over = rm.open_stream(a, Direction::inbound, kStream);
    Status refused = over ? rm.set_protocol(*over, "/proxy/0.0.1") : Status(fail(over.error()));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(static_cast<bool>(over), c.at_protocol) << c.name;
    EXPECT_TRUE(refused.error().is(make_error_code(errc::limit_exceeded)));
    EXPECT_NE(refused.error().text().find(c.name), std::string::npos) << refused.error().text();
    EXPECT_NE(refused.error().text().find("memory"), std::string::npos) << refused.error().text();
    if (over) over->release();
    held.clear();
    EXPECT_EQ(rm.memory_of_system(), 0) << c.name;
    EXPECT_EQ(rm.memory_of_peer(a), 0) << c.name;
  }
}

// Growth is optional: it may fill a shared budget only to half, leaving the
// rest to new streams, while a stream's own 16 MiB is all its own.
TEST(ResourceManager, WindowGrowthLeavesHalfOfEachSharedBudgetToNewStreams) {
  constexpr std::int64_t MiB_ = MiB;
  auto limits = ResourceLimits::for_memory(1ull << 34);
  limits.peer.memory = 8 * MiB_;
  ResourceManager rm(limits);
  auto a = peer();
  auto first = rm.open_stream(a, Direction::inbound, MiB_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->reserve_memory(3 * MiB_, kGrowthPriority));   // 4 of 8 MiB
  auto past_half = first->reserve_memory(MiB_ / 2, kGrowthPriority);  // would be 4.5
  ASSERT_FALSE(past_half);
  EXPECT_NE(past_half.error().text().find("peer:"), std::string::npos) << past_half.error().text();
  auto second = rm.open_stream(a, Direction::inbound, 4 * MiB_);  // new streams get the rest
  ASSERT_TRUE(second);
  EXPECT_FALSE(rm.open_stream(a, Direction::inbound, 1));
  EXPECT_EQ(first->memory(), 4 * MiB_);
  first->release();
  second->release();
  EXPECT_EQ(rm.memory_of_peer(a), 0);

  // One stream alone: its own scope ends growth at 16 MiB.
  ResourceManager roomy(ResourceLimits::for_memory(1ull << 34));
  auto lone = roomy.open_stream(a, Direction::inbound, 256 * 1024);
  ASSERT_TRUE(lone);
  EXPECT_TRUE(lone->reserve_memory(16 * MiB_ - 256 * 1024, kGrowthPriority));
  auto over = lone->reserve_memory(1, kGrowthPriority);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text().rfind("stream:", 0), 0u) << over.error().text();
  lone->release();
  EXPECT_FALSE(lone->reserve_memory(1, kGrowthPriority)) << "a released lease holds nothing more";
  EXPECT_EQ(roomy.memory_of_system(), 0);
}

// identify and ping streams count under their services too: a peer may
// hold two inbound ping streams at a time, and others are not affected.
TEST(ResourceManager, HostServicesHaveScopesOfTheirOwn) {
  ResourceManager rm(ResourceLimits::for_memory(1ull << 34));
  auto a = peer(), b = peer();
  std::vector<ResourceManager::StreamLease> held;
  for (int i = 0; i < 2; ++i) {
    auto l = rm.open_stream(a, Direction::inbound);
    ASSERT_TRUE(l && rm.set_protocol(*l, "/ipfs/ping/1.0.0"));
    held.push_back(std::move(*l));
  }
  auto third = rm.open_stream(a, Direction::inbound);
  ASSERT_TRUE(third);
  auto refused = rm.set_protocol(*third, "/ipfs/ping/1.0.0");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("service:libp2p.ping-peer:"), std::string::npos) << refused.error().text();
  auto other = rm.open_stream(b, Direction::inbound);
  EXPECT_TRUE(other && rm.set_protocol(*other, "/ipfs/ping/1.0.0"));
  // The identify protocols share one service: 16 inbound per peer.
  for (int i = 0; i < 16; ++i) {
    auto l = rm.open_stream(a, Direction::inbound);
    ASSERT_TRUE(l && rm.set_protocol(*l, i % 2 ? "/ipfs/id/1.0.0" : "/ipfs/id/push/1.0.0")) << i;
    held.push_back(std::move(*l));
  }
  auto id = rm.open_stream(a, Direction::inbound);
  ASSERT_TRUE(id);
  EXPECT_FALSE(rm.set_protocol(*id, "/p2p/id/delta/1.0.0"));
}

// A scope's entry goes when its last stream does and is made again by the
// next one, while other streams of the peer live on: each lease keeps
// counting in its own scopes, and the limits hold for the new entries.
TEST(ResourceManager, ScopesDroppedAndMadeAgainKeepCounting) {
  auto limits = ResourceLimits::for_memory(1ull << 34);
  limits.protocol_peer.streams_in = 2;
  ResourceManager rm(limits);
  auto a = peer();
  auto open = [&](const char* protocol) {
    auto l = rm.open_stream(a, Direction::inbound, 1000);
    EXPECT_TRUE(l && rm.set_protocol(*l, protocol)) << protocol;
    return std::move(*l);
  };
  auto ping = open("/ipfs/ping/1.0.0");  // keeps the peer's entry
  for (int round = 0; round < 3; ++round) {
    auto first = open("/proxy/0.0.1");
    auto second = open("/proxy/0.0.1");
    auto third = rm.open_stream(a, Direction::inbound);
    ASSERT_TRUE(third);
    EXPECT_FALSE(rm.set_protocol(*third, "/proxy/0.0.1")) << round;
    third->release();
    ASSERT_TRUE(second.reserve_memory(5000, kAlwaysPriority));
    first.release();  // the entries stay: the second holds them
    second.release_memory(2000);
    EXPECT_EQ(rm.memory_of_peer(a), 1000 + 1000 + 3000) << round;
    EXPECT_EQ(rm.streams_of_peer(a), std::make_pair(2, 0)) << round;
  }  // the second goes here: the proxy entries with it
  EXPECT_EQ(rm.memory_of_peer(a), 1000);
  ping.release();
  EXPECT_EQ(rm.memory_of_system(), 0);
  EXPECT_EQ(rm.streams_of_peer(a), std::make_pair(0, 0));
}

// A connection holds its memory in the host's budget and, once its peer is
// known, the peer's; one that would pass its own 1 MiB is refused.
TEST(ResourceManager, ConnectionMemoryFollowsTheConnection) {
  ResourceManager rm(ResourceLimits::for_memory(1ull << 34));
  auto a = peer();
  EXPECT_FALSE(rm.open_connection(Direction::outbound, true, 2 * MiB));
  auto c = rm.open_connection(Direction::outbound, true, 300 * 1024);
  ASSERT_TRUE(c);
  EXPECT_EQ(rm.memory_of_transient(), 300 * 1024);
  ASSERT_TRUE(rm.set_peer(*c, a));
  EXPECT_EQ(rm.memory_of_transient(), 0);
  EXPECT_EQ(rm.memory_of_peer(a), 300 * 1024);
  EXPECT_EQ(rm.memory_of_system(), 300 * 1024);
  c->release();
  EXPECT_EQ(rm.memory_of_system(), 0);
  EXPECT_EQ(rm.memory_of_peer(a), 0);
}

}  // namespace
}  // namespace peerexit::p2p
