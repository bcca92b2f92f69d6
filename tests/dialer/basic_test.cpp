// The header-driven dialer against a fake lookup and loopback listeners on
// the real ports 443 and 80 (addresses of 127.0.77.0/24 and 127.0.78.0/24,
// which nothing else here uses). Loopback targets need the policy lifted.
#include "dialer/basic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "dialer/tcp_conn.hpp"
#include "fake_dns.hpp"

namespace peerexit::dialer {
namespace {

using peerexit::testing::FakeDNS;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

template <class T>
T runOn(asio::io_context& io, awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

struct Listener {
  Listener(asio::io_context& io, const char* ip, unsigned short port) : acceptor(io) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    acceptor.non_blocking(true);
  }
  // Whether a connection has arrived (taken off the queue).
  bool connected() {
    error_code ec;
    auto s = acceptor.accept(ec);
    return !ec;
  }
  asio::ip::tcp::acceptor acceptor;
};

Request connectRequest(std::string host, std::vector<std::pair<std::string, std::string>> fields = {}) {
  Request r;
  r.method = "CONNECT";
  r.host = std::move(host);
  for (auto& [k, v] : fields) r.header.add(k, v);
  return r;
}

const TargetPolicy kAllowLoopback{.allowPrivate = true};

DialOptions loopbackOptions() {
  DialOptions o;
  o.policy = kAllowLoopback;
  return o;
}

std::vector<std::string> names(const Header& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h.fields()) out.push_back(k);
  return out;
}

TEST(BasicDial, FamilyFields) {
  // ::1 refuses on 443 (or is unreachable); 127.0.77.1 refuses as well: the
  // error names the last address tried, which tells whether IPv4 was tried.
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
    dns->answers["target.test"] = c.answers;
    auto d = NewBasicDialer("Ipv4", "Ipv6", dns, std::chrono::seconds(1), kAllowLoopback);
    auto req = connectRequest("target.test:443", c.fields);
    auto conn = runOn(io, d->Dial(req));
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().text(), StartsWith(c.error_prefix));
    EXPECT_EQ(names(req.header), c.left);
  }
}

TEST(BasicDial, HostAndLookup) {
  // A CONNECT names port 443 or is refused before any lookup; the name
  // looked up is the authority's host, brackets off an IPv6 literal.
  struct Case {
    std::string host;
    std::vector<std::string> asked;
    std::string error;
  };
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
    auto dns = std::make_shared<FakeDNS>();
    auto d = NewBasicDialer("Ipv4", "Ipv6", dns, std::chrono::seconds(1), kAllowLoopback);
    auto req = connectRequest(c.host);
    auto conn = runOn(io, d->Dial(req));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.error);
    EXPECT_EQ(conn.error().is(make_error_code(policy_errc::port_not_allowed)), c.error == "port not allowed");
    EXPECT_EQ(dns->asked, c.asked);
  }
}

TEST(BasicDial, ConnectsStrictlyInOrder) {
  asio::io_context io;
  Listener third(io, "127.0.77.13", 443), fourth(io, "127.0.77.14", 443);
  Listener http(io, "127.0.78.1", 80);
  auto dns = std::make_shared<FakeDNS>();
  auto d = NewBasicDialer("Ipv4", "Ipv6", dns, std::chrono::seconds(1), kAllowLoopback);
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> answers;
    std::string error;  // empty: connected
    std::vector<bool> connected;  // third, fourth, http
  };
  const Case cases[] = {
      {"two refuse, the third connects", "CONNECT", {"127.0.77.11", "127.0.77.12", "127.0.77.13", "127.0.77.14"}, "",
       {true, false, false}},
      {"the first connects, the rest are never tried", "CONNECT", {"127.0.77.14", "127.0.77.13"}, "",
       {false, true, false}},
      {"all refuse: only the last error", "CONNECT", {"127.0.77.11", "127.0.77.12"},
       "dial tcp 127.0.77.12:443: connect: connection refused", {false, false, false}},
      {"any other method: port 80", "connect", {"127.0.78.1"}, "", {false, false, true}},
      {"a text that is no address", "CONNECT", {"not-an-ip"}, "dial tcp not-an-ip:443: invalid IP address",
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns->answers["site.test"] = c.answers;
    auto req = connectRequest("site.test:443");
    req.method = c.method;
    auto conn = runOn(io, d->Dial(req));
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.error);
    }
    EXPECT_EQ((std::vector<bool>{third.connected(), fourth.connected(), http.connected()}), c.connected);
  }
}

TEST(BasicDialContext, RemovesFamilyFieldsAndDialsThroughTheSystem) {
  asio::io_context io;
  auto d = NewBasicDialer("Ipv4", "Ipv6", std::make_shared<FakeDNS>(), std::chrono::seconds(1), kAllowLoopback);
  Request req;
  req.method = "GET";
  req.header.add("ipv6", "1");
  req.header.add("IPV4", "1");
  req.header.add("Accept", "*/*");
  auto dial = d->DialContext(req);
  ASSERT_TRUE(dial);
  EXPECT_EQ(names(req.header), std::vector<std::string>{"Accept"});

  Listener l(io, "127.0.0.1", 0);
  auto port = std::to_string(l.acceptor.local_endpoint().port());
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    std::string network, address, error;
  };
  const Case cases[] = {
      {"tcp", "127.0.0.1:" + port, ""},
      {"tcp", "localhost:" + port, ""},
      {"tcp", "127.0.0.1:" + closed_port, "dial tcp 127.0.0.1:" + closed_port + ": connect: connection refused"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:53", "dial udp 127.0.0.1:53: unknown network udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = runOn(io, (*dial)(Context::background(), c.network, c.address));
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
      EXPECT_TRUE(l.connected());
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.error);
    }
  }
}

TEST(DialEndpoints, FallsBackBetweenFamilies) {
  asio::io_context io;
  Listener v4(io, "127.0.0.1", 0);
  auto port = v4.acceptor.local_endpoint().port();
  asio::ip::tcp::endpoint v4ep(asio::ip::make_address("127.0.0.1"), port);
  asio::ip::tcp::endpoint v6ep(asio::ip::make_address("::1"), port);  // nothing listens there
  // The IPv6 attempt fails at once, so the IPv4 list starts without waiting.
  for (auto eps : {std::vector{v6ep, v4ep}, std::vector{v4ep, v6ep}}) {
    auto conn = runOn(io, dialEndpoints(eps, loopbackOptions()));
    EXPECT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(v4.connected());
  }
  // Both fail: the error of the first family's first address.
  v4.acceptor.close();
  auto conn = runOn(io, dialEndpoints({v6ep, v4ep}, loopbackOptions()));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), StartsWith("dial tcp [::1]:" + std::to_string(port) + ": connect: "));
}

}  // namespace
}  // namespace peerexit::dialer
