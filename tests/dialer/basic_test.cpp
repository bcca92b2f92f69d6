// The target dialer against a fake lookup and loopback listeners on the
// real port 443 (addresses of 127.0.77.0/24, which nothing else here uses).
// Loopback targets need the policy lifted.
#include "dialer/basic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "dialer/tcp_conn.hpp"
#include "fake_dns.hpp"
#include "support/run_to_end.hpp"

namespace peerexit::dialer {
namespace {

using peerexit::testing::run_to_end;

using peerexit::testing::FakeDNS;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Nothing has to serve this listener while a dial runs: the kernel completes the handshake and
// queues the connection, and the test looks at the queue afterwards.
struct Listener {
  Listener(asio::io_context& io, const char* ip, unsigned short port) : acceptor(io) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address(ip), port);
    acceptor.open(ep.protocol());
    // Lets the bind succeed while connections of an earlier run on the same fixed port still
    // linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    // Without this, accept() in connected() would block the test whenever no connection had
    // arrived; now it returns an error at once.
    acceptor.non_blocking(true);
  }
  // Whether a connection has arrived (taken off the queue).
  bool connected() {
    // Each call takes at most one connection and closes it on return, so a second call reports
    // false unless another dial came in.
    error_code ec;
    auto s = acceptor.accept(ec);
    return !ec;
  }
  asio::ip::tcp::acceptor acceptor;
};

const TargetPolicy kAllowLoopback{.allow_private = true};

DialOptions loopback_options() {
  DialOptions o;
  o.policy = kAllowLoopback;
  return o;
}

// Replaces the real connect step of the dialer. Failure is reported through ec, and co_return is
// what makes this a coroutine although it awaits nothing.
awaitable<void> refuse(asio::ip::tcp::socket&, asio::ip::tcp::endpoint, error_code& ec) {
  ec = asio::error::connection_refused;
  co_return;
}

TEST(BasicDial, FamilyAndPort) {
  // Every connect is refused without sending anything: the error names the
  // last address tried, which tells whether IPv4 was tried. A port other
  // than exactly "443" is refused before any lookup.
  struct Case {
    const char* name;
    std::string port;
    Family family;
    std::vector<std::string> answers;
    std::string error_prefix;
    // Names the lookup was asked for, in order; an empty list proves that the port was refused
    // before the lookup.
    std::vector<std::string> asked;
  };
  const std::vector<std::string> both = {"::1", "127.0.77.1"};
  const Case cases[] = {
      {"IPv6 only: IPv4 skipped", "443", Family::ipv6_only, both, "dial tcp [::1]:443: connect: ", {"target.test"}},
      {"any: all tried in order", "443", Family::any, both, "dial tcp 127.0.77.1:443: connect: connection refused",
       {"target.test"}},
      {"IPv6 only, only IPv4 found: nothing tried", "443", Family::ipv6_only, {"127.0.77.1"}, "failed to dial",
       {"target.test"}},
      {"empty answer list", "443", Family::any, {}, "failed to dial", {"target.test"}},
      {"another port", "444", Family::any, both, "port not allowed", {}},
      {"port 80", "80", Family::any, both, "port not allowed", {}},
      {"a leading zero", "0443", Family::any, both, "port not allowed", {}},
      {"no port", "", Family::any, both, "port not allowed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    // FakeDNS keeps adding to its asked list, so each case needs its own to compare against.
    auto dns = std::make_shared<FakeDNS>();
    dns->answers["target.test"] = c.answers;
    auto d = NewBasicDialer(dns, std::chrono::seconds(1), kAllowLoopback, refuse);
    auto conn = run_to_end(io, d->Dial("target.test", c.port, c.family));
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().text(), StartsWith(c.error_prefix));
    // Checked in both directions: the port cases must carry the policy error code, and the other
    // failures must not.
    EXPECT_EQ(conn.error().is(make_error_code(policy_errc::port_not_allowed)), c.error_prefix == "port not allowed");
    EXPECT_EQ(dns->asked, c.asked);
  }
}

TEST(BasicDial, ConnectsStrictlyInOrder) {
  asio::io_context io;
  Listener third(io, "127.0.77.13", 443), fourth(io, "127.0.77.14", 443);
  auto dns = std::make_shared<FakeDNS>();
  auto d = NewBasicDialer(dns, std::chrono::seconds(1), kAllowLoopback);
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::string error;  // empty: connected
    std::vector<bool> connected;  // third, fourth
  };
  // The second row lists .14 before .13, which shows that the order of the answers counts and not
  // the order of the addresses.
  const Case cases[] = {
      {"two refuse, the third connects", {"127.0.77.11", "127.0.77.12", "127.0.77.13", "127.0.77.14"}, "",
       {true, false}},
      {"the first connects, the rest are never tried", {"127.0.77.14", "127.0.77.13"}, "", {false, true}},
      {"all refuse: only the last error", {"127.0.77.11", "127.0.77.12"},
       "dial tcp 127.0.77.12:443: connect: connection refused", {false, false}},
      {"a text that is no address", {"not-an-ip"}, "dial tcp not-an-ip:443: invalid IP address", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dialer shares this FakeDNS, so replacing the answers of the same name sets up the next
    // dial without building a new dialer.
    dns->answers["site.test"] = c.answers;
    auto conn = run_to_end(io, d->Dial("site.test", "443", Family::any));
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.error);
    }
    // Also shows that no further address was dialled after a success. Asking both listeners
    // empties their queues, so a connection of this case cannot count for the next one.
    EXPECT_EQ((std::vector<bool>{third.connected(), fourth.connected()}), c.connected);
  }
}

TEST(BasicDialContext, DialsThroughTheSystem) {
  asio::io_context io;
  auto d = NewBasicDialer(std::make_shared<FakeDNS>(), std::chrono::seconds(1), kAllowLoopback);
  auto dial = d->DialContext();
  ASSERT_TRUE(dial);

  Listener l(io, "127.0.0.1", 0);
  auto port = std::to_string(l.acceptor.local_endpoint().port());
  // Binding to port 0 and closing again yields a port number with no listener behind it, which
  // gives the refused case below.
  asio::ip::tcp::acceptor closed(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    std::string network, address, error;
  };
  // The FakeDNS has no answers and would fail any lookup, so the localhost row can pass only if
  // the name is resolved elsewhere. The last two rows fail on a missing port and on an unsupported
  // network.
  const Case cases[] = {
      {"tcp", "127.0.0.1:" + port, ""},
      {"tcp", "localhost:" + port, ""},
      {"tcp", "127.0.0.1:" + closed_port, "dial tcp 127.0.0.1:" + closed_port + ": connect: connection refused"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:53", "dial udp 127.0.0.1:53: unknown network udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto conn = run_to_end(io, (*dial)(Context::background(), c.network, c.address));
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
      // Takes the connection off the queue too, so the localhost row cannot pass on the one left
      // by the row before it.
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
    // Both orders must reach the IPv4 listener: once as the fallback after ::1 fails, and once as
    // the family listed first.
    auto conn = run_to_end(io, dial_endpoints(eps, loopback_options()));
    EXPECT_TRUE(conn) << conn.error().text();
    EXPECT_TRUE(v4.connected());
  }
  // Both fail: the error of the first family's first address.
  v4.acceptor.close();
  // With the listener closed both addresses fail, and ::1 is listed first, so its error is the one
  // expected. Only the prefix is compared, since the system's reason can differ where IPv6 is not
  // available.
  auto conn = run_to_end(io, dial_endpoints({v6ep, v4ep}, loopback_options()));
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().text(), StartsWith("dial tcp [::1]:" + std::to_string(port) + ": connect: "));
}

}  // namespace
}  // namespace peerexit::dialer
