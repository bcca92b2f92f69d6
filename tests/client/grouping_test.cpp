/*
 * Checks how a flat list of multiaddrs becomes one record per peer, with peers and their addresses
 * in the order they were first listed. Each case runs its strings through parse and
 * group_addresses; render then turns the records back into text, so that one comparison covers
 * peers, addresses and order. Lists with an address that does not end in its peer must fail as a
 * whole, with an error that names this address.
 */
#include "client/grouping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace peerexit::client {
namespace {

// Two different, valid peer IDs. The expected texts are built from them, so an ID must print
// exactly as it was parsed.
constexpr const char* kA = "12D3KooWHEha85qbAZh8xPGNa2JxK3KtaZBovCLZqzENRoi2yVFu";
constexpr const char* kB = "12D3KooWFLu6afbhHYw8rYCJP7c27noT7qqLGdKKGEPRS25ME24K";

std::vector<multiaddr::Multiaddr> parse(const std::vector<std::string>& texts) {
  std::vector<multiaddr::Multiaddr> out;
  for (const auto& t : texts) out.push_back(multiaddr::Multiaddr::parse(t).value());
  return out;
}

// Records as text: "<id>: <addr> <addr>" per peer, in result order.
std::vector<std::string> render(const std::vector<AddrInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) {
    // The space goes before each address, so a peer without addresses renders as its ID and a
    // colon, with nothing after it.
    std::string s = i.ID.to_string() + ":";
    for (const auto& a : i.Addrs) s += " " + a.to_string();
    out.push_back(s);
  }
  return out;
}

TEST(Grouping, GroupsByPeerInListOrder) {
  const std::string a = kA, b = kB;
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"two transports of A, one of B",
       {"/ip4/192.0.2.1/tcp/4001/p2p/" + a, "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + a, "/ip4/192.0.2.2/tcp/1/p2p/" + b},
       {a + ": /ip4/192.0.2.1/tcp/4001 /ip4/192.0.2.1/udp/4001/quic-v1", b + ": /ip4/192.0.2.2/tcp/1"}},
      {"a bare peer makes an empty record", {"/p2p/" + a}, {a + ":"}},
      {"a bare peer after a full address adds nothing",
       {"/ip4/192.0.2.1/tcp/4001/p2p/" + a, "/p2p/" + a},
       {a + ": /ip4/192.0.2.1/tcp/4001"}},
      {"a full address after a bare peer is added",
       {"/p2p/" + a, "/dns4/example.test/tcp/1/p2p/" + a},
       {a + ": /dns4/example.test/tcp/1"}},
      {"duplicates are kept",
       {"/ip4/192.0.2.1/tcp/1/p2p/" + a, "/ip4/192.0.2.1/tcp/1/p2p/" + a},
       {a + ": /ip4/192.0.2.1/tcp/1 /ip4/192.0.2.1/tcp/1"}},
      {"the legacy /ipfs/ name", {"/ip4/192.0.2.1/tcp/1/ipfs/" + a}, {a + ": /ip4/192.0.2.1/tcp/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = group_addresses(parse(c.in));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(render(*got), c.want);
  }
}

TEST(Grouping, EveryAddressMustEndInItsPeer) {
  const std::string a = kA, b = kB;
  // One good address does not save a list. Containing a peer is not enough either: in the last two
  // lists a tcp part follows it, so the address no longer ends in a peer.
  const std::vector<std::string> bad[] = {
      {"/ip4/192.0.2.1/tcp/4001"},
      {"/ip4/192.0.2.1/tcp/4001/p2p/" + a, "/ip4/192.0.2.2/tcp/4001"},
      {"/p2p/" + a + "/tcp/4001"},
      {"/ip4/192.0.2.1/tcp/1/p2p/" + a + "/p2p-circuit/p2p/" + b + "/tcp/2"},
  };
  for (const auto& in : bad) {
    auto got = group_addresses(parse(in));
    // These texts are all well-formed multiaddrs, so it is the grouping that refuses them, not the
    // parser.
    ASSERT_FALSE(got) << in.back();
    // The address at fault is named: the last one of each list.
    EXPECT_EQ(got.error().text(), "invalid p2p multiaddr: " + parse(in).back().to_string());
  }
}

}  // namespace
}  // namespace peerexit::client
