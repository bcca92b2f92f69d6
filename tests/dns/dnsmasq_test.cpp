// The same lookups against a real DNS server: dnsmasq on a loopback port.
#include <algorithm>
#include <fstream>

#include "dnsmasq.hpp"
#include "lookup_fixture.hpp"
#include "support/required_tool.hpp"

namespace peerexit::dns {
namespace {

using testing::Strings;

class DnsDnsmasq : public testing::LookupFixture {
 protected:
  void SetUp() override {
    LookupFixture::SetUp();
    if (peerexit::testing::lacks_tool(testing::Dnsmasq::missing())) return;
    // More A records than fit a 512-byte reply: only TCP brings them all.
    std::ofstream many(path("many.hosts"));
    for (int i = 1; i <= 60; ++i) many << "10.1.0." << i << " many.test\n";
    many.close();
    server_ = std::make_unique<testing::Dnsmasq>(std::vector<std::string>{
        "--local=/test/",
        "--host-record=www.test,192.0.2.10,2001:db8::10",
        "--host-record=v6only.test,2001:db8::20",
        "--host-record=short.corp.test,192.0.2.30",
        "--addn-hosts=" + path("many.hosts"),
    });
    ASSERT_TRUE(server_->ok()) << "dnsmasq did not start";
  }

  std::unique_ptr<testing::Dnsmasq> server_;
};

TEST_F(DnsDnsmasq, Lookups) {
  struct Case {
    std::string host;
    std::string options;
    testing::Want want;
  };
  const Strings www = {"2001:db8::10", "192.0.2.10"};
  const Case cases[] = {
      {"www.test", "", {www}},
      {"WWW.Test.", "", {www}},
      {"www.test", "options use-vc\n", {www}},
      {"www.test", "options single-request\n", {www}},
      {"v6only.test", "", {{"2001:db8::20"}}},
      {"short", "search corp.test\n", {{"192.0.2.30"}}},
      {"nx.test", "", {{}, "lookup nx.test on " + testing::kEntry + ": no such host"}},
      // "nx.corp.test." does not exist; "nx." is refused (no upstream), and
      // the error of the name as given is the one reported.
      {"nx", "search corp.test\n", {{}, "lookup nx on " + testing::kEntry + ": server misbehaving"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.options);
    auto b = make(server_->address(), testing::kConf + c.options, knobs());
    testing::expect(lookup(b, c.host), c.want, c.host);
  }
}

TEST_F(DnsDnsmasq, TruncatedUdpFallsBackToTcp) {
  Strings want;
  for (int i = 1; i <= 60; ++i) want.push_back("10.1.0." + std::to_string(i));
  for (const std::string options : {"", "options use-vc\n"}) {
    auto b = make(server_->address(), testing::kConf + options, knobs());
    auto r = lookup(b, "many.test");
    ASSERT_TRUE(r) << r.error().text();
    auto got = r->addrs;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace peerexit::dns
