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

}  // namespace
}  // namespace peerexit::p2p
