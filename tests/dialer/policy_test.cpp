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
#include <vector>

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

struct RangeCase {
  const char* addr;
  const char* range;  // "" = a public address
};

// The classifier, and the refusal it makes: the error names the address as
// written back by the address type and the rule that refused it.
void expect_ranges(const std::vector<RangeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = asio::ip::make_address(c.addr);
    EXPECT_EQ(restricted_range(a), c.range);
    auto refused = check_target(TargetPolicy{}, a);
    EXPECT_EQ(refused.has_value(), *c.range == '\0');
    if (!refused) {
      EXPECT_EQ(refused.error().text(), "target address not allowed: " + a.to_string() + " (" + c.range + ")");
      EXPECT_TRUE(refused.error().is(make_error_code(policy_errc::target_not_allowed)));
    }
    EXPECT_TRUE(check_target(TargetPolicy{.allow_private = true}, a));
  }
}

TEST(TargetPolicy, Ranges) {
  expect_ranges({
      {"0.0.0.0", "unspecified"},        {"0.1.2.3", "unspecified"},
      {"127.0.0.1", "loopback"},         {"127.255.255.254", "loopback"},
      {"169.254.169.254", "link-local"}, {"169.254.0.1", "link-local"},
      {"10.0.0.7", "private"},           {"10.255.255.255", "private"},
      {"172.16.0.1", "private"},         {"172.31.255.255", "private"},
      {"192.168.1.1", "private"},        {"100.64.0.1", "shared"},
      {"100.127.255.255", "shared"},     {"224.0.0.1", "multicast"},
      {"239.255.255.255", "multicast"},  {"255.255.255.255", "broadcast"},
      {"192.0.0.0", "protocol-assignments"}, {"192.0.0.170", "protocol-assignments"},
      {"192.0.0.255", "protocol-assignments"},
      {"192.0.2.0", "documentation"},    {"192.0.2.255", "documentation"},
      {"198.51.100.1", "documentation"}, {"198.51.100.255", "documentation"},
      {"203.0.113.0", "documentation"},  {"203.0.113.9", "documentation"},
      {"198.18.0.0", "benchmarking"},    {"198.19.255.255", "benchmarking"},
      {"240.0.0.0", "reserved"},         {"255.255.255.254", "reserved"},
      {"::", "unspecified"},             {"::1", "loopback"},
      {"fe80::1", "link-local"},         {"febf::1", "link-local"},
      {"fec0::1", "private"},            {"fc00::1", "private"},
      {"fd12:3456::1", "private"},       {"ff02::1", "multicast"},
      {"2001:db8::1", "documentation"},  {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "documentation"},
      {"::ffff:127.0.0.1", "loopback"},  {"::ffff:10.0.0.7", "private"},
      {"::ffff:169.254.169.254", "link-local"}, {"::ffff:192.168.0.1", "private"},
      {"::ffff:0.0.0.0", "unspecified"}, {"::ffff:203.0.113.9", "documentation"},
      {"::ffff:198.18.0.1", "benchmarking"},
      // Just outside each range, and ordinary public addresses.
      {"1.0.0.1", ""},                   {"9.255.255.255", ""},
      {"11.0.0.0", ""},                  {"100.63.255.255", ""},
      {"100.128.0.0", ""},               {"126.255.255.255", ""},
      {"128.0.0.0", ""},                 {"169.253.255.255", ""},
      {"169.255.0.0", ""},               {"172.15.255.255", ""},
      {"172.32.0.0", ""},                {"192.167.255.255", ""},
      {"192.169.0.0", ""},               {"223.255.255.255", ""},
      {"191.255.255.255", ""},           {"192.0.1.0", ""},
      {"192.0.3.0", ""},                 {"198.51.99.255", ""},
      {"198.51.101.0", ""},              {"203.0.112.255", ""},
      {"203.0.114.0", ""},               {"198.17.255.255", ""},
      {"198.20.0.0", ""},                {"93.184.216.34", ""},
      {"::ffff:93.184.216.34", ""},      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", ""},
      {"2001:db9::", ""},                {"2606:4700::1", ""},
      {"fbff::1", ""},                   {"fe00::1", ""},
  });
}

// IPv6 addresses that a translator, relay or tunnel delivers to the IPv4
// address they carry are judged by that address.
TEST(TargetPolicy, CarriedIPv4) {
  expect_ranges({
      // NAT64, well-known prefix 64:ff9b::/96: the last 32 bits.
      {"64:ff9b::a00:7", "NAT64 of 10.0.0.7: private"},
      {"64:ff9b::7f00:1", "NAT64 of 127.0.0.1: loopback"},
      {"64:ff9b::a9fe:a9fe", "NAT64 of 169.254.169.254: link-local"},
      {"64:ff9b::c000:2ff", "NAT64 of 192.0.2.255: documentation"},
      {"64:ff9b::ffff:ffff", "NAT64 of 255.255.255.255: broadcast"},
      {"64:ff9b::", "NAT64 of 0.0.0.0: unspecified"},
      {"64:ff9b::808:808", ""},
      {"64:ff9b::1:a00:7", ""},  // outside the /96
      {"64:ff9a:ffff:ffff:ffff:ffff:a00:7", ""},
      {"64:ff9c::a00:7", ""},
      // NAT64, local-use 64:ff9b:1::/48: the /48 layout (bits 48..63, 72..87)
      // and the /96 layout (last 32 bits).
      {"64:ff9b:1:a00:0:700::", "NAT64 of 10.0.0.7: private"},
      {"64:ff9b:1:a00:ff00:700::", "NAT64 of 10.0.0.7: private"},  // the u-octet is not part of it
      {"64:ff9b:1::c0a8:101", "NAT64 of 192.168.1.1: private"},
      {"64:ff9b:1:808:8:800:c0a8:101", "NAT64 of 192.168.1.1: private"},
      {"64:ff9b:1::", "NAT64 of 0.0.0.0: unspecified"},
      {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", "NAT64 of 255.255.255.255: broadcast"},
      {"64:ff9b:1:808:8:800::", ""},  // 8.8.8.8 in the /48 layout
      {"64:ff9b:1::808:808", ""},     // 8.8.8.8 in the /96 layout
      {"64:ff9b:2::a00:7", ""},
      {"64:ff9b:0:ffff:ffff:ffff:a00:7", ""},
      // 6to4, 2002::/16: bits 16..47.
      {"2002:a00:7::1", "6to4 of 10.0.0.7: private"},
      {"2002:7f00:1::", "6to4 of 127.0.0.1: loopback"},
      {"2002:c000:201:1::1", "6to4 of 192.0.2.1: documentation"},
      {"2002::1", "6to4 of 0.0.0.0: unspecified"},
      {"2002:808:808::1", ""},
      {"2001:ffff:a00:7::1", ""},
      {"2003:a00:7::1", ""},
      // IPv4-compatible, ::/96 (:: and ::1 keep their own names above).
      {"::7f00:1", "IPv4-compatible of 127.0.0.1: loopback"},
      {"::a00:7", "IPv4-compatible of 10.0.0.7: private"},
      {"::2", "IPv4-compatible of 0.0.0.2: unspecified"},
      {"::808:808", ""},
      {"::1:0:a00:7", ""},
      // Teredo, 2001::/32: the server in bits 32..63, the client inverted
      // in the last 32 bits.
      {"2001:0:a00:7::", "Teredo server of 10.0.0.7: private"},
      {"2001:0:808:808::f5ff:fff8", "Teredo client of 10.0.0.7: private"},
      {"2001:0:808:808::80ff:fffe", "Teredo client of 127.0.0.1: loopback"},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "Teredo client of 192.0.2.45: documentation"},
      {"2001:0:808:808::", "Teredo client of 255.255.255.255: broadcast"},
      {"2001:0:808:808::f7f7:f7f7", ""},
      {"2001:1:a00:7::f5ff:fff8", ""},
  });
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
      {"a DNS64 answer for a private address", {"64:ff9b::a00:7"}, false, {},
       "target address not allowed: 64:ff9b::a00:7 (NAT64 of 10.0.0.7: private)"},
      {"refused ones skipped, the public one connected",
       {"10.0.0.1", "fe80::1", "2002:c0a8:101::1", "93.184.216.34"}, false, {ep("93.184.216.34", 443)}, ""},
      {"a public one refuses, the private one after it is not tried", {"93.184.216.35", "192.168.0.1"}, false,
       {ep("93.184.216.35", 443)}, "target address not allowed: 192.168.0.1 (private)"},
      {"lifted: private addresses are tried too", {"10.0.0.1", "93.184.216.34"}, true,
       {ep("10.0.0.1", 443), ep("93.184.216.34", 443)}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    rec->redirect[ep("93.184.216.34", 443)] = public_site.local_endpoint();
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
      {"[64:ff9b::a00:7]:80", "target address not allowed: 64:ff9b::a00:7 (NAT64 of 10.0.0.7: private)"},
      {"[2001:0:808:808::f5ff:fff8]:80",
       "target address not allowed: 2001:0:808:808::f5ff:fff8 (Teredo client of 10.0.0.7: private)"},
      {"93.184.216.34:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto rec = std::make_shared<Recorder>();
    rec->redirect[ep("93.184.216.34", 80)] = public_site.local_endpoint();
    auto d = NewBasicDialer(std::make_shared<FakeDNS>(), std::chrono::seconds(5), TargetPolicy{}, recording(rec));
    auto dial = d->DialContext();
    ASSERT_TRUE(dial);
    auto conn = run_to_end(io, (*dial)(Context::background(), "tcp", c.address));
    if (c.error.empty()) {
      EXPECT_TRUE(conn) << conn.error().text();
      EXPECT_THAT(rec->asked, ElementsAreArray({ep("93.184.216.34", 80)}));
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
