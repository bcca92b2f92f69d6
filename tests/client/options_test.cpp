// Each option sets its one field, never fails, and a later one wins.
#include "client/options.hpp"

#include <gtest/gtest.h>

#include "dialer/basic.hpp"

namespace peerexit::client {
namespace {

using namespace std::chrono_literals;

// The options run in list order on one empty Config, so a later entry overwrites what an earlier
// one stored. EXPECT_TRUE is used because ASSERT_TRUE would need a function returning void.
Config apply(const std::vector<Option>& opts) {
  Config c;
  for (const auto& o : opts) EXPECT_TRUE(o(c));
  return c;
}

TEST(Options, EachSetsItsField) {
  auto key = crypto::PrivateKey::generate_ed25519();
  ASSERT_TRUE(key);
  auto addr = multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
  ASSERT_TRUE(addr);
  auto d = dialer::NewBasicDialer(nullptr, 1s);
  // The four durations, 2s to 5s, all differ, so an option that wrote into another one's field
  // would show. The same address is passed twice to see that the list keeps duplicates.
  Config c = apply({WithDialer(d), WithConnectTimeout(2s), WithDialTimeout(3s), WithIPv4Header("X-V4"), WithIPv6Header("X-V6"),
                    WithCopyTimeout(4s), WithCopyBuffer(512), WithReadinessTicker(5s), WithAddress({*addr, *addr}),
                    WithUseragent("ua/1"), WithAPIKey("k"), WithPrivKey(*key)});
  EXPECT_EQ(c.Dialer, d);
  EXPECT_EQ(c.ConnectTimeout, 2s);
  EXPECT_EQ(c.DialTimeout, 3s);
  EXPECT_EQ(c.IPv4Header, "X-V4");
  EXPECT_EQ(c.IPv6Header, "X-V6");
  EXPECT_EQ(c.CopyTimeout, 4s);
  EXPECT_EQ(c.CopyBuffer, 512);
  EXPECT_EQ(c.ReadinessTicker, 5s);
  EXPECT_EQ(c.Addresses.size(), 2u);
  EXPECT_EQ(c.Useragent, "ua/1");
  EXPECT_EQ(c.APIKey, "k");
  ASSERT_TRUE(c.PrivKey);
  EXPECT_EQ(c.PrivKey->public_key(), key->public_key());
  EXPECT_TRUE(c.AddrInfo.empty());  // no option sets it

  // An empty Config, then two options for the same field: the later wins.
  Config e;
  EXPECT_EQ(e.CopyBuffer, 0);
  EXPECT_FALSE(e.PrivKey);
  // A negative size, an empty key and an empty address list are stored like other values: they
  // replace the earlier ones.
  Config later = apply({WithCopyBuffer(1), WithAPIKey("a"), WithCopyBuffer(-7), WithAPIKey(""), WithAddress({*addr}),
                        WithAddress({})});
  EXPECT_EQ(later.CopyBuffer, -7);
  EXPECT_EQ(later.APIKey, "");
  EXPECT_TRUE(later.Addresses.empty());
}

}  // namespace
}  // namespace peerexit::client
