// The target policy through the real agent: by default a proxy user reaches
// nothing on this machine or its networks, whether named by address
// (IPv4-mapped forms too) or by a name that resolves there, on the plain
// path and on CONNECT; a CONNECT names port 443 or is refused. With
// PEEREXIT_ALLOW_PRIVATE_TARGETS=1 loopback targets are served. Every
// target here is on loopback; the one private address (10.0.0.1, from the
// local DNS server) is refused before any connect, so nothing is sent.
// IPv6 forms that carry an IPv4 address (NAT64, 6to4, Teredo, ...) are
// tried in a network namespace holding only loopback, where even a connect
// the agent should not have made sends nothing.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>

#include "dns/dnsmasq.hpp"
#include "support/base64.hpp"
#include "support/proxy_command.hpp"
#include "support/required_tool.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A loopback address of its own for the fixed ports, so parallel runs do
// not collide.
std::string random_loopback() {
  std::random_device rd;
  return "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 249);
}

void stop(Agent& agent) {
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  for (const auto& l : agent.logs()) {
    EXPECT_EQ(l.find("runtime error:"), std::string::npos) << l;
    EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
  }
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Requests the default policy refuses, the entry each gives and part of its
// error. {V} is the test's loopback address (targets listen on its ports
// 443, 444 and 8443), {W} and {P} a web target's address and port.
struct Refused {
  std::string name, request, log, error;
};
const std::vector<Refused> kRefused = {
    {"CONNECT to a loopback literal", "CONNECT {V}:443 HTTP/1.1\r\n\r\n", "failed to dial the host",
     "target address not allowed: {V} (loopback)"},
    {"CONNECT to an IPv4-mapped loopback literal", "CONNECT [::ffff:{V}]:443 HTTP/1.1\r\n\r\n",
     "failed to dial the host", "target address not allowed: ::ffff:{V} (loopback)"},
    {"CONNECT to a name resolving to loopback", "CONNECT loop.test:443 HTTP/1.1\r\n\r\n", "failed to dial the host",
     "target address not allowed: {V} (loopback)"},
    {"CONNECT to a name resolving to 10.0.0.1", "CONNECT private.test:443 HTTP/1.1\r\n\r\n",
     "failed to dial the host", "target address not allowed: 10.0.0.1 (private)"},
    {"CONNECT to port 444", "CONNECT {V}:444 HTTP/1.1\r\n\r\n", "failed to dial the host", "port not allowed"},
    {"CONNECT to port 8443", "CONNECT {V}:8443 HTTP/1.1\r\n\r\n", "failed to dial the host", "port not allowed"},
    {"GET a loopback literal", "GET http://{W}/ HTTP/1.1\r\n\r\n", "failed to do a round trip",
     "target address not allowed: 127.0.0.1 (loopback)"},
    {"GET an IPv4-mapped loopback literal", "GET http://[::ffff:127.0.0.1]:{P}/ HTTP/1.1\r\n\r\n", "failed to do a round trip",
     "target address not allowed: ::ffff:127.0.0.1 (loopback)"},
    {"GET localhost", "GET http://localhost:{P}/ HTTP/1.1\r\n\r\n", "failed to do a round trip",
     "target address not allowed: "},
    {"GET the metadata address", "GET http://169.254.169.254/latest HTTP/1.1\r\n\r\n", "failed to do a round trip",
     "target address not allowed: 169.254.169.254 (link-local)"},
};

// Sends each request through the agent: the stream ends with nothing
// written, and the agent logs the case's entry with its error.
void expect_refused(Agent& agent, TestNet& net, const std::vector<Refused>& cases,
                    const std::function<std::string(const std::string&)>& fill) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = agent.logs().size();
    auto reply = proxy(net, fill(c.request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "");
    EXPECT_EQ(reply->closed, "eof");
    auto line = agent.wait_log(c.log, from);
    ASSERT_TRUE(line) << ::testing::PrintToString(agent.logs());
    EXPECT_THAT(json_string(*line, "error").value_or(""), HasSubstr(fill(c.error)));
  }
}

TEST(PolicyE2E, PrivateTargetsAreRefusedByDefault) {
  const std::string v4 = random_loopback();
  std::mutex mu;
  std::string head;
  // Targets that would answer, on every port a case names: none may be reached.
  Target tls(v4, 443, answer_once(kOk, &head, &mu));
  ASSERT_TRUE(tls.ok()) << "cannot listen on " << v4 << ":443";
  Target other(v4, 444, answer_once(kOk, &head, &mu));
  ASSERT_TRUE(other.ok());
  Target alt(v4, 8443, answer_once(kOk, &head, &mu));
  ASSERT_TRUE(alt.ok());
  Target web("127.0.0.1", 0, answer_once(kOk, &head, &mu));
  ASSERT_TRUE(web.ok());
  if (peerexit::testing::lacks_tool(dns::testing::Dnsmasq::missing())) return;
  dns::testing::Dnsmasq dns({"--host-record=private.test,10.0.0.1", "--host-record=loop.test," + v4});
  ASSERT_TRUE(dns.ok());
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr(), {"-dns=" + dns.address()}), {Agent::kDefaultTargetPolicy});
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());

  const std::string W = "127.0.0.1:" + std::to_string(web.port());
  expect_refused(agent, net, kRefused, [&](const std::string& s) {
    auto out = replace_all(replace_all(s, "{V}", v4), "{W}", W);
    return replace_all(out, "{P}", std::to_string(web.port()));
  });
  EXPECT_EQ(tls.accepted() + other.accepted() + alt.accepted() + web.accepted(), 0);
  stop(agent);
}

// From construction to destruction this thread, and every process and
// thread it starts meanwhile, lives in a new network namespace holding only
// loopback (brought up, with 127.0.0.1 and ::1): an address off loopback
// has no route there, so a connect to it fails at once and sends nothing.
class LoopbackOnlyNetns {
 public:
  LoopbackOnlyNetns() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      why_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (!up) why_ = std::string("bringing up lo: ") + std::strerror(errno);
    if (s >= 0) ::close(s);
  }
  ~LoopbackOnlyNetns() {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    }
    if (home_ >= 0) ::close(home_);
  }
  LoopbackOnlyNetns(const LoopbackOnlyNetns&) = delete;
  LoopbackOnlyNetns& operator=(const LoopbackOnlyNetns&) = delete;

  // Why there is no such namespace; empty when there is.
  const std::string& missing() const { return why_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string why_;
};

// IPv6 literals that carry a refused IPv4 address, and the new IPv4
// ranges, on both paths.
const std::vector<Refused> kCarried = {
    {"CONNECT to NAT64 of a private address", "CONNECT [64:ff9b::a00:7]:443 HTTP/1.1\r\n\r\n",
     "failed to dial the host", "target address not allowed: 64:ff9b::a00:7 (NAT64 of 10.0.0.7: private)"},
    {"CONNECT to local-use NAT64 of a private address", "CONNECT [64:ff9b:1::c0a8:101]:443 HTTP/1.1\r\n\r\n",
     "failed to dial the host",
     "target address not allowed: 64:ff9b:1::c0a8:101 (NAT64 of 192.168.1.1: private)"},
    {"CONNECT to 6to4 of a private address", "CONNECT [2002:a00:7::1]:443 HTTP/1.1\r\n\r\n",
     "failed to dial the host", "target address not allowed: 2002:a00:7::1 (6to4 of 10.0.0.7: private)"},
    {"CONNECT to IPv4-compatible loopback", "CONNECT [::7f00:1]:443 HTTP/1.1\r\n\r\n", "failed to dial the host",
     "(IPv4-compatible of 127.0.0.1: loopback)"},
    {"CONNECT to a Teredo client at a private address", "CONNECT [2001:0:808:808::f5ff:fff8]:443 HTTP/1.1\r\n\r\n",
     "failed to dial the host",
     "target address not allowed: 2001:0:808:808::f5ff:fff8 (Teredo client of 10.0.0.7: private)"},
    {"CONNECT to a documentation address", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n", "failed to dial the host",
     "target address not allowed: 2001:db8::1 (documentation)"},
    {"CONNECT to a benchmarking address", "CONNECT 198.18.0.1:443 HTTP/1.1\r\n\r\n", "failed to dial the host",
     "target address not allowed: 198.18.0.1 (benchmarking)"},
    {"GET NAT64 of a private address", "GET http://[64:ff9b::a00:7]/ HTTP/1.1\r\n\r\n", "failed to do a round trip",
     "target address not allowed: 64:ff9b::a00:7 (NAT64 of 10.0.0.7: private)"},
    {"GET 6to4 of the metadata address", "GET http://[2002:a9fe:a9fe::1]:8080/ HTTP/1.1\r\n\r\n",
     "failed to do a round trip",
     "target address not allowed: 2002:a9fe:a9fe::1 (6to4 of 169.254.169.254: link-local)"},
    {"GET IPv4-compatible loopback", "GET http://[::7f00:1]/ HTTP/1.1\r\n\r\n", "failed to do a round trip",
     "(IPv4-compatible of 127.0.0.1: loopback)"},
    {"GET a Teredo server at a private address", "GET http://[2001:0:c0a8:101::1]/ HTTP/1.1\r\n\r\n",
     "failed to do a round trip",
     "target address not allowed: 2001:0:c0a8:101::1 (Teredo server of 192.168.1.1: private)"},
    {"GET a reserved address", "GET http://240.0.0.1/ HTTP/1.1\r\n\r\n", "failed to do a round trip",
     "target address not allowed: 240.0.0.1 (reserved)"},
};

TEST(PolicyE2E, CarriedIPv4IsJudgedBeforeAnyConnect) {
  LoopbackOnlyNetns netns;
  if (!netns.missing().empty()) GTEST_SKIP() << "no network namespace of our own: " << netns.missing();
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr()), {Agent::kDefaultTargetPolicy});
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());

  expect_refused(agent, net, kCarried, [](const std::string& s) { return s; });

  // A public address in the same forms is the policy's to let through: the
  // agent does connect, which in here has no route.
  struct Allowed {
    std::string request, log, dialled;
  };
  const Allowed allowed[] = {
      {"CONNECT [64:ff9b::808:808]:443 HTTP/1.1\r\n\r\n", "failed to dial the host", "[64:ff9b::808:808]:443"},
      {"GET http://[2002:808:808::1]/ HTTP/1.1\r\n\r\n", "failed to do a round trip", "[2002:808:808::1]:80"},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.request);
    const std::size_t from = agent.logs().size();
    auto reply = proxy(net, c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "");
    auto line = agent.wait_log(c.log, from);
    ASSERT_TRUE(line) << ::testing::PrintToString(agent.logs());
    const auto error = json_string(*line, "error").value_or("");
    EXPECT_THAT(error, HasSubstr("dial tcp " + c.dialled + ": connect: "));
    EXPECT_THAT(error, Not(HasSubstr("not allowed")));
  }
  stop(agent);
}

TEST(PolicyE2E, LoopbackTargetsServedWhenAllowed) {
  const std::string v4 = random_loopback();
  Target echo(v4, 443, [](TargetConn& c) { c.echo(); });
  ASSERT_TRUE(echo.ok()) << "cannot listen on " << v4 << ":443";
  Target other(v4, 444, [](TargetConn& c) { c.echo(); });
  ASSERT_TRUE(other.ok());
  std::mutex mu;
  std::string head;
  Target web("127.0.0.1", 0, answer_once(kOk, &head, &mu));
  ASSERT_TRUE(web.ok());
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr()), {Agent::kAllowPrivateTargets});
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());

  auto line = net.command("tunnel", R"("request":")" + base64("CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n") +
                                        R"(","bytes":65536,"timeoutMs":30000)");
  ASSERT_TRUE(line);
  EXPECT_EQ(unbase64(json_string(*line, "reply").value_or("")),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(json_raw(*line, "received"), "65536");
  EXPECT_EQ(json_raw(*line, "same"), "true");

  auto reply = proxy(net, "GET http://" + web.host_port() + "/ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, kOk);

  // The port rule holds whatever the policy.
  const std::size_t from = agent.logs().size();
  reply = proxy(net, "CONNECT " + v4 + ":444 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "");
  auto failed = agent.wait_log("failed to dial the host", from);
  ASSERT_TRUE(failed);
  EXPECT_EQ(json_string(*failed, "error"), "port not allowed");
  EXPECT_EQ(json_string(*failed, "host"), v4 + ":444");
  EXPECT_EQ(other.accepted(), 0);
  stop(agent);
}

}  // namespace
}  // namespace peerexit::e2e
