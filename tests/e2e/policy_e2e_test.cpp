// The target policy through the real agent: by default a proxy user reaches
// nothing on this machine or its networks, whether named by address
// (IPv4-mapped forms too) or by a name that resolves there, on the plain
// path and on CONNECT; a CONNECT names port 443 or is refused. With
// PEEREXIT_ALLOW_PRIVATE_TARGETS=1 loopback targets are served. Every
// target here is on loopback; the one private address (10.0.0.1, from the
// local DNS server) is refused before any connect, so nothing is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto fill = [&](const std::string& s) {
      auto out = replace_all(replace_all(s, "{V}", v4), "{W}", W);
      return replace_all(out, "{P}", std::to_string(web.port()));
    };
    const std::size_t from = agent.logs().size();
    auto reply = proxy(net, fill(c.request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "");
    EXPECT_EQ(reply->closed, "eof");
    auto line = agent.wait_log(c.log, from);
    ASSERT_TRUE(line) << ::testing::PrintToString(agent.logs());
    EXPECT_THAT(json_string(*line, "error").value_or(""), HasSubstr(fill(c.error)));
  }
  EXPECT_EQ(tls.accepted() + other.accepted() + alt.accepted() + web.accepted(), 0);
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
