// Start-up hands the client its options in a fixed order; each sets one
// field. Applying them one at a time shows which field each one set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/options.hpp"
#include "cmd/run.hpp"

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

// Both calls fail at once, because the test needs a dialer only as a distinct pointer to find
// again in the configuration. Nothing may dial through it.
class NoDialer final : public dialer::Dialer {
 public:
  awaitable<Result<std::unique_ptr<ByteStream>>> Dial(std::string, std::string, dialer::Family,
                                                      Context = Context::background()) override {
    co_return fail("unused");
  }
  Result<dialer::DialFunc> DialContext() override { return fail("unused"); }
};

// Names of the fields that differ between two configurations.
std::vector<std::string> changed(const client::Config& a, const client::Config& b) {
  // The key is compared by presence alone, so swapping one key for another goes unseen, while
  // setting the first one shows. A field without a line here changes unnoticed: a new option needs
  // its field added.
  std::vector<std::string> out;
  if (a.PrivKey.has_value() != b.PrivKey.has_value()) out.push_back("PrivKey");
  if (a.Addresses != b.Addresses) out.push_back("Addresses");
  if (a.APIKey != b.APIKey) out.push_back("APIKey");
  if (a.Useragent != b.Useragent) out.push_back("Useragent");
  if (a.IPv4Header != b.IPv4Header) out.push_back("IPv4Header");
  if (a.IPv6Header != b.IPv6Header) out.push_back("IPv6Header");
  if (a.Dialer != b.Dialer) out.push_back("Dialer");
  if (a.CopyBuffer != b.CopyBuffer) out.push_back("CopyBuffer");
  if (a.ConnectTimeout != b.ConnectTimeout) out.push_back("ConnectTimeout");
  if (a.DialTimeout != b.DialTimeout) out.push_back("DialTimeout");
  if (a.CopyTimeout != b.CopyTimeout) out.push_back("CopyTimeout");
  if (a.ReadinessTicker != b.ReadinessTicker) out.push_back("ReadinessTicker");
  return out;
}

TEST(ClientOptions, ElevenOptionsInStartUpOrder) {
  // Each value must differ from the default of its field, or changed() would report nothing for
  // that option. The durations also differ from one another, so two mixed-up timeouts would show
  // in the final checks.
  Settings s;
  s.apiKey = "key-1";
  s.connectTimeout = 7s;
  s.dialTimeout = 8s;
  s.copyTimeout = 9s;
  s.ipv6Header = "X-Six";
  s.copyBuffer = 4242;
  s.heartbeatTicker = 21s;
  s.userAgent = "ua/2";
  Prepared p{
      .addresses = {multiaddr::Multiaddr::parse(
                        "/ip4/192.0.2.1/tcp/1/p2p/12D3KooWHEha85qbAZh8xPGNa2JxK3KtaZBovCLZqzENRoi2yVFu")
                        .value()},
      .priv_key = crypto::PrivateKey::generate_ed25519().value(),
  };
  auto dialer = std::make_shared<NoDialer>();
  // A copy taken before the call, so the last check does not depend on what client_options leaves
  // in p.
  const auto addresses = p.addresses;

  auto options = client_options(s, p, dialer);
  const std::vector<std::string> order = {"APIKey",      "PrivKey",    "Dialer",          "ConnectTimeout",
                                          "DialTimeout", "CopyTimeout", "IPv6Header",     "CopyBuffer",
                                          "ReadinessTicker", "Useragent", "Addresses"};
  // Fatal on purpose: the loop indexes order by the position in options, and a longer options
  // would read past its end.
  ASSERT_EQ(options.size(), order.size());
  client::Config cfg;
  for (std::size_t i = 0; i < options.size(); ++i) {
    // The snapshot isolates one step. At i = 3 only ConnectTimeout may differ from it, and a
    // failure there is reported as option 4.
    client::Config before = cfg;
    ASSERT_TRUE(options[i](cfg));
    EXPECT_EQ(changed(before, cfg), std::vector<std::string>{order[i]}) << "option " << i + 1;
  }
  // The loop shows which field moved, not to what. These checks cover the values, after all eleven
  // options have run.
  EXPECT_EQ(cfg.APIKey, "key-1");
  EXPECT_EQ(cfg.Dialer, dialer);
  EXPECT_EQ(cfg.ConnectTimeout, 7s);
  EXPECT_EQ(cfg.DialTimeout, 8s);
  EXPECT_EQ(cfg.CopyTimeout, 9s);
  EXPECT_EQ(cfg.IPv6Header, "X-Six");
  EXPECT_EQ(cfg.CopyBuffer, 4242);
  EXPECT_EQ(cfg.ReadinessTicker, 21s);
  EXPECT_EQ(cfg.Useragent, "ua/2");
  EXPECT_EQ(cfg.Addresses, addresses);
}

TEST(ClientOptions, ConnectPeriodIsAlwaysPositive) {
  // Each pair is the given ticker and the period expected from it. Positive values pass unchanged,
  // even 1ns; zero and -1s both become 10s.
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {10s, 10s}, {90s, 90s}, {1ns, 1ns}, {0s, 10s}, {-1s, 10s}};
  for (auto [given, used] : cases) {
    Settings s;
    s.connectTicker = given;
    EXPECT_EQ(connect_period(s), used) << given.count();
  }
}

}  // namespace
}  // namespace peerexit::cmd
