// What a CONNECT request asks of the dialer: the family fields are taken
// out of it and decide which addresses are tried; the authority gives the
// host and the port. Dialled through the real dialer against a fake lookup
// and a connect that refuses every address without sending anything; the
// error names the last address tried, which tells whether IPv4 was tried.
#include "client/family.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "../dialer/fake_dns.hpp"
#include "dialer/basic.hpp"
#include "support/run_to_end.hpp"

namespace peerexit::client {
namespace {

using peerexit::testing::run_to_end;

using peerexit::testing::FakeDNS;
using ::testing::StartsWith;

// The IPv4 field's name comes first, then the IPv6 one. Both are matched without regard to case.
const FamilyFields kNames{"Ipv4", "Ipv6"};

// The host is the whole authority, port included, and is not repeated as a header field. Fields
// keep the order given, which the comparisons with names() rely on.
Request connect_request(std::string host, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  Request r;
  r.method = "CONNECT";
  r.host = std::move(host);
  for (const auto& [k, v] : fields) r.header.add(k, v);
  return r;
}

std::vector<std::string> names(const Header& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.fields()) out.push_back(k);
  return out;
}

// Takes the place of the real connect and leaves the socket untouched. The failure is reported
// through ec, after which the dialer moves on to the next address.
awaitable<void> refuse(asio::ip::tcp::socket&, asio::ip::tcp::endpoint, error_code& ec) {
  ec = asio::error::connection_refused;
  co_return;
}

std::shared_ptr<dialer::Basic> loopback_dialer(std::shared_ptr<FakeDNS> dns) {
  // Private targets are allowed because the answers used here are loopback addresses, which have
  // to get as far as refuse.
  return dialer::NewBasicDialer(std::move(dns), std::chrono::seconds(1), dialer::TargetPolicy{.allow_private = true},
                                refuse);
}

TEST(TunnelDial, FamilyFields) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> answers;
    std::string error_prefix;
    std::vector<std::string> left;  // field names left in the request
  };
  const Case cases[] = {
      {"IPv6 asked: IPv4 skipped", {{"Ipv6", "1"}}, {"::1", "127.0.77.1"}, "dial tcp [::1]:443: connect: ", {}},
      {"IPv4 cancels it: all tried in order", {{"Ipv6", "1"}, {"Ipv4", "1"}}, {"::1", "127.0.77.1"},
       "dial tcp 127.0.77.1:443: connect: connection refused", {}},
      {"only IPv4 field: removed, no restriction", {{"Ipv4", "yes"}, {"X-Other", "1"}}, {"::1", "127.0.77.1"},
       "dial tcp 127.0.77.1:443: connect: connection refused", {"X-Other"}},
      {"empty IPv6 value counts as absent and stays", {{"Ipv6", ""}}, {"::1", "127.0.77.1"},
       "dial tcp 127.0.77.1:443: connect: connection refused", {"Ipv6"}},
      {"names match without regard to case", {{"iPV6", "x"}}, {"::1", "127.0.77.1"}, "dial tcp [::1]:443: connect: ", {}},
      {"IPv6 asked, only IPv4 found: nothing tried", {{"Ipv6", "1"}}, {"127.0.77.1"}, "failed to dial", {}},
      {"empty answer list", {}, {}, "failed to dial", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto dns = std::make_shared<FakeDNS>();
    // Keyed by the bare host: the port is split off before the lookup.
    dns->answers["target.test"] = c.answers;
    auto d = loopback_dialer(dns);
    auto req = connect_request("target.test:443", c.fields);
    auto conn = run_to_end(io, dial_tunnel_target(*d, req, kNames));
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().text(), StartsWith(c.error_prefix));
    // The dial changes the request it is given, and the fields are gone even though the dial
    // failed.
    EXPECT_EQ(names(req.header), c.left);
  }
}

TEST(TunnelDial, HostAndLookup) {
  // A CONNECT names port 443 or is refused before any lookup; the name
  // looked up is the authority's host, brackets off an IPv6 literal.
  struct Case {
    std::string host;
    std::vector<std::string> asked;
    std::string error;
  };
  // The port must be written exactly as 443: "0443" is refused although it is the same number, and
  // a missing port is not filled in. An empty host is no obstacle at this stage: ":443" passes the
  // port check and the empty name is looked up.
  const Case cases[] = {
      {"example.com:443", {"example.com"}, "lookup example.com: no such host"},
      {"[2001:db8::1]:443", {"2001:db8::1"}, "lookup 2001:db8::1: no such host"},
      {":443", {""}, "lookup : no such host"},
      {"example.com:444", {}, "port not allowed"},
      {"example.com:8443", {}, "port not allowed"},
      {"example.com:80", {}, "port not allowed"},
      {"example.com:0443", {}, "port not allowed"},
      {"example.com:", {}, "port not allowed"},
      {"example.com", {}, "port not allowed"},
      {"[::1]", {}, "port not allowed"},
      {"abc", {}, "port not allowed"},
      {"", {}, "port not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    asio::io_context io;
    // No answers are set, so a lookup that is reached ends in "no such host" and no connect
    // follows.
    auto dns = std::make_shared<FakeDNS>();
    auto d = loopback_dialer(dns);
    auto req = connect_request(c.host);
    auto conn = run_to_end(io, dial_tunnel_target(*d, req, kNames));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.error);
    // Checked in both directions: a refused port must carry the policy's code, and a failed lookup
    // must not.
    EXPECT_EQ(conn.error().is(make_error_code(dialer::policy_errc::port_not_allowed)), c.error == "port not allowed");
    EXPECT_EQ(dns->asked, c.asked);
  }
}

TEST(TakeFamily, RemovesTheFieldsThatHoldAValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    dialer::Family family;
    std::vector<std::string> left;
  };
  // A non-empty IPv4 field cancels the IPv6 one, and both are removed. An empty one counts as
  // absent: {"Ipv6", "1"} with {"Ipv4", ""} still gives ipv6_only, and the empty field stays in
  // the header.
  const Case cases[] = {
      {"both, in other cases", {{"ipv6", "1"}, {"IPV4", "1"}, {"Accept", "*/*"}}, dialer::Family::any, {"Accept"}},
      {"IPv6 alone", {{"Ipv6", "1"}}, dialer::Family::ipv6_only, {}},
      {"IPv6 with an empty IPv4 field", {{"Ipv6", "1"}, {"Ipv4", ""}}, dialer::Family::ipv6_only, {"Ipv4"}},
      {"neither", {{"Accept", "*/*"}}, dialer::Family::any, {"Accept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    for (const auto& [k, v] : c.fields) h.add(k, v);
    // take_family edits h in place, so the names left over can be checked only after this call.
    EXPECT_EQ(take_family(h, kNames), c.family);
    EXPECT_EQ(names(h), c.left);
  }
}

}  // namespace
}  // namespace peerexit::client
