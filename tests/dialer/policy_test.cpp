// The target policy: which addresses count as this machine's own networks,
// and that both ways of dialing refuse them before any connect. The
// connect itself is a stand-in that records the addresses it is given and
// sends nothing, so no test here ever reaches a non-loopback address.
#include "dialer/policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <stdexcept>

#include "dialer/basic.hpp"
#include "dialer/tcp_conn.hpp"
#include "fake_dns.hpp"
#include "util/errors.hpp"
#include "support/run_to_end.hpp"

namespace peerexit::dialer {
namespace {

using peerexit::testing::run_to_end;

using asio::ip::tcp;
using peerexit::testing::FakeDNS;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(TargetPolicy, Ranges) {
  struct Case {
    const char* addr;
    const char* range;  // "" = a public address
  };
  const Case cases[] = {
      {"0.0.0.0", "unspecified"},        {"0.1.2.3", "unspecified"},
      {"127.0.0.1", "loopback"},         {"127.255.255.254", "loopback"},
      {"169.254.169.254", "link-local"}, {"169.254.0.1", "link-local"},
      {"10.0.0.7", "private"},           {"10.255.255.255", "private"},
      {"172.16.0.1", "private"},         {"172.31.255.255", "private"},
      {"192.168.1.1", "private"},        {"100.64.0.1", "shared"},
      {"100.127.255.255", "shared"},     {"224.0.0.1", "multicast"},
      {"239.255.255.250", "multicast"},  {"255.255.255.255", "broadcast"},
      {"::", "unspecified"},             {"::1", "loopback"},
      {"fe80::1", "link-local"},         {"febf::1", "link-local"},
      {"fec0::1", "private"},            {"fc00::1", "private"},
      {"fd12:3456::1", "private"},       {"ff02::1", "multicast"},
      {"::ffff:127.0.0.1", "loopback"},  {"::ffff:10.0.0.7", "private"},
      {"::ffff:169.254.169.254", "link-local"}, {"::ffff:192.168.0.1", "private"},
      {"::ffff:0.0.0.0", "unspecified"},
      // Just outside each range, and ordinary public addresses.
      {"1.0.0.1", ""},                   {"9.255.255.255", ""},
      {"11.0.0.0", ""},                  {"100.63.255.255", ""},
      {"100.128.0.0", ""},               {"126.255.255.255", ""},
      {"128.0.0.0", ""},                 {"169.253.255.255", ""},
      {"169.255.0.0", ""},               {"172.15.255.255", ""},
      {"172.32.0.0", ""},                {"192.167.255.255", ""},
      {"192.169.0.0", ""},               {"223.255.255.255", ""},
      {"203.0.113.9", ""},               {"::ffff:203.0.113.9", ""},
      {"2001:db8::1", ""},               {"2606:4700::1", ""},
      {"fbff::1", ""},                   {"fe00::1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = asio::ip::make_address(c.addr);
    EXPECT_EQ(restricted_range(a), c.range);
    auto refused = check_target(TargetPolicy{}, a);
    EXPECT_EQ(refused.has_value(), *c.range == '\0');
    if (!refused) {
      EXPECT_EQ(refused.error().text(), std::string("target address not allowed: ") + c.addr + " (" + c.range + ")");
      EXPECT_TRUE(refused.error().is(make_error_code(policy_errc::target_not_allowed)));
    }
    EXPECT_TRUE(check_target(TargetPolicy{.allow_private = true}, a));
  }
}

TEST(TargetPolicy, FromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    bool allow;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"true", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv(kAllowPrivateTargetsEnv, c.value, 1);
    else unsetenv(kAllowPrivateTargetsEnv);
    EXPECT_EQ(TargetPolicy::from_environment().allow_private, c.allow);
  }
  unsetenv(kAllowPrivateTargetsEnv);
}

// Records every address a connect is asked for; an address in `redirect`
// is connected to the loopback endpoint given there instead, any other
// gets "connection refused". Nothing leaves the machine.
struct Recorder {
  std::vector<tcp::endpoint> asked;
  std::map<tcp::endpoint, tcp::endpoint> redirect;
};

awaitable<void> record_connect(std::shared_ptr<Recorder> rec, tcp::socket& socket, tcp::endpoint ep, error_code& ec) {
  rec->asked.push_back(ep);
  auto it = rec->redirect.find(ep);
  if (it == rec->redirect.end()) {
    ec = asio::error::connection_refused;
    co_return;
  }
  co_await socket.async_connect(it->second, asio::redirect_error(use_awaitable, ec));
}

ConnectFn recording(std::shared_ptr<Recorder> rec) {
  return [rec](tcp::socket& s, tcp::endpoint ep, error_code& ec) { return record_connect(rec, s, ep, ec); };
}

tcp::endpoint ep(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

// CONNECT: the addresses the lookup returns are judged one by one; refused
// ones are never handed to the connect, the others are tried in order.
TEST(TargetPolicy, ConnectPathChecksEveryLookedUpAddress) {
  asio::io_context io;
  tcp::acceptor public_site(io, ep("127.0.0.1", 0));
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    bool allow;
    std::vector<tcp::endpoint> asked;
    std::string error;  // empty: connected (to the public site)
  };
  const Case cases[] = {
      {"a public name resolving to a private address", {"10.0.0.1"}, false, {},
       "target address not allowed: 10.0.0.1 (private)"},
      {"IPv4-mapped loopback", {"::ffff:127.0.0.1"}, false, {}, "target address not allowed: ::ffff:127.0.0.1 (loopback)"},
      {"metadata address", {"169.254.169.254"}, false, {}, "target address not allowed: 169.254.169.254 (link-local)"},
      {"refused ones skipped, the public one connected", {"10.0.0.1", "fe80::1", "203.0.113.9"}, false,
       {ep("203.0.113.9", 443)}, ""},
      {"a public one refuses, the private one after it is not tried", {"198.51.100.1", "192.168.0.1"}, false,
       {ep("198.51.100.1", 443)}, "target address not allowed: 192.168.0.1 (private)"},
      {"lifted: private addresses are tried too", {"10.0.0.1", "203.0.113.9"}, true,
       {ep("10.0.0.1", 443), ep("203.0.113.9", 443)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    rec->redirect[ep("203.0.113.9", 443)] = public_site.local_endpoint();
    auto dns = std::make_shared<FakeDNS>();
    dns->answers["site.test"] = c.answers;
    auto d = NewBasicDialer(dns, std::chrono::seconds(5), TargetPolicy{.allow_private = c.allow}, recording(rec));
    auto conn = run_to_end(io, d->Dial("site.test", "443", Family::any));
    EXPECT_THAT(rec->asked, ElementsAreArray(c.asked));
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
    } else {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().text(), c.error);
    }
  }
}

// The plain path: literals and names the system resolver answers (here
// "localhost", from the hosts file) are judged after resolution.
TEST(TargetPolicy, PlainPathChecksTheResolvedAddress) {
  asio::io_context io;
  tcp::acceptor public_site(io, ep("127.0.0.1", 0));
  struct Case {
    std::string address;
    std::string error;  // empty: connected; else the start of the error
  };
  const Case cases[] = {
      {"10.0.0.7:80", "target address not allowed: 10.0.0.7 (private)"},
      {"[::ffff:192.168.1.1]:80", "target address not allowed: ::ffff:192.168.1.1 (private)"},
      {"[fe80::1%1]:80", "target address not allowed: fe80::1"},
      {"127.0.0.1:8080", "target address not allowed: 127.0.0.1 (loopback)"},
      {"localhost:8080", "target address not allowed: "},
      {"0.0.0.0:80", "target address not allowed: 0.0.0.0 (unspecified)"},
      {"203.0.113.9:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto rec = std::make_shared<Recorder>();
    rec->redirect[ep("203.0.113.9", 80)] = public_site.local_endpoint();
    auto d = NewBasicDialer(std::make_shared<FakeDNS>(), std::chrono::seconds(5), TargetPolicy{}, recording(rec));
    auto dial = d->DialContext();
    ASSERT_TRUE(dial);
    auto conn = run_to_end(io, (*dial)(Context::background(), "tcp", c.address));
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
      EXPECT_THAT(rec->asked, ElementsAreArray({ep("203.0.113.9", 80)}));
    } else {
      ASSERT_FALSE(conn);
      EXPECT_THAT(conn.error().text(), ::testing::StartsWith(c.error));
      EXPECT_THAT(rec->asked, IsEmpty());
    }
  }
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connect to it stays under way until given up.
struct Blackhole {
  explicit Blackhole(asio::io_context& io) : acceptor(io), filler(io) {
    acceptor.open(tcp::v4());
    acceptor.bind(ep("127.0.0.1", 0));
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());  // takes the one place in the queue
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
  tcp::socket filler;
};

// The dial time limit ends connects that get no answer, on both paths.
TEST(DialTimeLimit, EndsUnansweredConnects) {
  asio::io_context io;
  Blackhole hole(io);
  const TargetPolicy loopback{.allow_private = true};
  const auto limit = std::chrono::milliseconds(300);
  const std::string where = hole.endpoint().address().to_string() + ":" + std::to_string(hole.endpoint().port());

  auto dns = std::make_shared<FakeDNS>();
  dns->answers["silent.test"] = {"127.0.0.1"};
  auto d = NewBasicDialer(dns, limit, loopback,
                          [port = hole.endpoint().port()](tcp::socket& s, tcp::endpoint e, error_code& ec) {
                            // Port 443 is not ours to bind: aim the CONNECT at the full queue.
                            return s.async_connect(tcp::endpoint(e.address(), port),
                                                   asio::redirect_error(use_awaitable, ec));
                          });
  auto conn = run_to_end(io, d->Dial("silent.test", "443", Family::any));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial tcp 127.0.0.1:443: i/o timeout");
  EXPECT_TRUE(conn.error().is(make_error_code(errc::timeout)));

  auto plain = NewBasicDialer(dns, limit, loopback);
  auto dial = plain->DialContext();
  ASSERT_TRUE(dial);
  auto conn2 = run_to_end(io, (*dial)(Context::background(), "tcp", where));
  ASSERT_FALSE(conn2);
  EXPECT_EQ(conn2.error().text(), "dial tcp " + where + ": i/o timeout");
}

}  // namespace
}  // namespace peerexit::dialer
