// Proxying through the real agent: the test network (js or go server peer,
// over TCP or QUIC) opens "/proxy/0.0.1" streams to it, and loopback targets play the sites. The plain path
// relays one exchange per stream; CONNECT tunnels raw bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "dns/dnsmasq.hpp"
#include "support/base64.hpp"
#include "support/over_servers.hpp"
#include "support/proxy_command.hpp"
#include "support/required_tool.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using ::testing::IsEmpty;

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// Chunk boundaries follow the relay's reads: one chunk holding all the data
// stands for any split of it.
std::string join_chunks(const std::string& response) {
  auto head_end = response.find("\r\n\r\n");
  if (head_end == std::string::npos) return response;
  std::string out = response.substr(0, head_end + 4), data;
  std::size_t at = head_end + 4;
  for (;;) {
    auto eol = response.find("\r\n", at);
    if (eol == std::string::npos) return response;
    std::size_t size = std::stoul(response.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (size == 0) break;
    data += response.substr(at, size);
    at += size + 2;
  }
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", data.size());
  return out + line + data + "\r\n0\r\n" + response.substr(at);
}

// Ends the agent the orderly way; under the sanitizers its own reports
// land on stderr and fail the test here.
void stop(Agent& agent) {
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  for (const auto& l : agent.logs()) {
    EXPECT_EQ(l.find("runtime error:"), std::string::npos) << l;
    EXPECT_EQ(l.find("Sanitizer"), std::string::npos) << l;
  }
}

const std::string kUA = "peerexit-http-client/1.1";
const std::string kGzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\xe0"
                           "\x02\x00\x86\x1f\x82\xa4\x0c\x00\x00\x00",
                           32);  // "hello, gzip\n"
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The scenarios that must hold against either server peer over either
// transport.
class ProxyE2EOver : public OverServers {};

INSTANTIATE_TEST_SUITE_P(Servers, ProxyE2EOver, ::testing::ValuesIn(all_server_transports()), over_servers_name);

// The plain path, one exchange per case: what the server sends, what the
// target answers (then it closes), the head the target must receive
// exactly, what the server must read before the stream closes, and the
// error entry logged, if any. "{T}" is the target's host and port, "{UA}"
// the default product token.
struct PlainCase {
  std::string name, request, answer;
  std::optional<std::string> target_head;  // nullopt: never connected
  std::string response, log;
};
const std::string kGzipAnswer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 32\r\n\r\n" + kGzipped;
const std::string kGzipRelayed = "HTTP/1.1 200 OK\r\nContent-Length: 32\r\nContent-Encoding: gzip\r\n\r\n" + kGzipped;
const std::vector<PlainCase> kPlainCases = {
    {"path and query", "GET http://{T}/a?b=1 HTTP/1.1\r\nHost: other.test\r\n\r\n", kOk,
     "GET /a?b=1 HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n", kOk, ""},
    {"empty path", "GET http://{T} HTTP/1.1\r\n\r\n", kOk,
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n", kOk, ""},
    {"HTTP/1.0", "GET http://{T}/ HTTP/1.0\r\n\r\n", kOk,
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nConnection: close\r\nAccept-Encoding: gzip\r\n\r\n", kOk,
     ""},
    {"pragma", "GET http://{T}/ HTTP/1.1\r\nPragma: no-cache\r\n\r\n", kOk,
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
     "Accept-Encoding: gzip\r\n\r\n",
     kOk, ""},
    {"empty user agent", "GET http://{T}/ HTTP/1.1\r\nUser-Agent: \r\n\r\n", kOk,
     "GET / HTTP/1.1\r\nHost: {T}\r\nAccept-Encoding: gzip\r\n\r\n", kOk, ""},
    {"own user agent and fields sorted", "GET http://{T}/ HTTP/1.1\r\nX-B: 2\r\nUser-Agent: x/1\r\nX-A: 1\r\nX-B: 3\r\n\r\n",
     kOk, "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: x/1\r\nX-A: 1\r\nX-B: 2\r\nX-B: 3\r\nAccept-Encoding: gzip\r\n\r\n",
     kOk, ""},
    {"gzip decoded", "GET http://{T}/ HTTP/1.1\r\n\r\n", kGzipAnswer,
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n",
     "HTTP/1.1 200 OK\r\n\r\nhello, gzip\n", ""},
    {"own accept-encoding", "GET http://{T}/ HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n", kGzipAnswer,
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n", kGzipRelayed, ""},
    {"range", "GET http://{T}/ HTTP/1.1\r\nRange: bytes=0-\r\n\r\n", kGzipAnswer,
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nRange: bytes=0-\r\n\r\n", kGzipRelayed, ""},
    {"head", "HEAD http://{T}/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 32\r\n\r\n",
     "HEAD / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 32\r\nContent-Encoding: gzip\r\n\r\n", ""},
    {"body cut short", "GET http://{T}/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", "failed to write response to the client"},
    {"chunked with trailers", "GET http://{T}/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n"
     "X-Sum: 5\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\nX-A: 1\r\n\r\n5\r\nabcde\r\n0\r\nX-Sum: 5\r\n\r\n",
     ""},
    {"100 continue dropped", "GET http://{T}/ HTTP/1.1\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n" + kOk,
     "GET / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n", kOk, ""},
    {"origin form refused", "GET /a HTTP/1.1\r\nHost: {T}\r\n\r\n", kOk, std::nullopt, "",
     "failed to do a round trip"},
    {"lower-case connect is plain", "connect http://{T}/ HTTP/1.1\r\n\r\n", kOk,
     "connect / HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n", kOk, ""},
    {"second request never read", "GET http://{T}/1 HTTP/1.1\r\n\r\nGET http://{T}/2 HTTP/1.1\r\n\r\n", kOk,
     "GET /1 HTTP/1.1\r\nHost: {T}\r\nUser-Agent: {UA}\r\nAccept-Encoding: gzip\r\n\r\n", kOk, ""},
};

// One exchange of the table; counts the error entries it must log.
void check_plain(const PlainCase& c, TestNet& net, Agent& agent, std::size_t& errors) {
  SCOPED_TRACE(c.name);
  std::mutex mu;
  std::string head;
  Target target("127.0.0.1", 0, answer_once(c.answer, &head, &mu));
  ASSERT_TRUE(target.ok());
  const std::size_t from = agent.logs().size();
  auto reply = proxy(net, replace_all(c.request, "{T}", target.host_port()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->closed, "eof") << "the agent closes the stream";
  const bool chunked = c.response.find("Transfer-Encoding: chunked") != std::string::npos;
  EXPECT_EQ(chunked ? join_chunks(reply->data) : reply->data, c.response);
  if (c.target_head) {
    ASSERT_TRUE(target.wait_handled(1));
    std::lock_guard lock(mu);
    EXPECT_EQ(head, replace_all(replace_all(*c.target_head, "{T}", target.host_port()), "{UA}", kUA));
  }
  EXPECT_EQ(target.accepted(), c.target_head ? 1 : 0);
  if (c.log.empty()) return;
  ++errors;
  auto line = agent.wait_log(c.log, from);
  ASSERT_TRUE(line) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(json_string(*line, "level"), "error");
  if (c.log == "failed to do a round trip") {
    EXPECT_EQ(json_raw(*line, "connected"), "true");
    EXPECT_EQ(json_string(*line, "host"), target.host_port());
  }
}

TEST_P(ProxyE2EOver, PlainRequestsAreForwardedAndRelayed) {
  TestNet net(options());
  ASSERT_TRUE(net.ok());
  Agent agent(args("abc", net.addr()));
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());

  std::size_t errors = 0;
  for (const auto& c : kPlainCases) {
    check_plain(c, net, agent, errors);
    if (HasFatalFailure()) return;
  }
  std::vector<std::string> error_lines;
  for (auto& l : agent.logs())
    if (json_string(l, "level") == std::optional<std::string>("error")) error_lines.push_back(l);
  EXPECT_EQ(error_lines.size(), errors) << ::testing::PrintToString(error_lines);
  stop(agent);
}


const std::string kConnectReply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A loopback address of its own for port 443, so parallel runs and other
// tests do not collide.
std::string random_loopback() {
  std::random_device rd;
  return "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 249);
}

Target::Handler echo() {
  return [](TargetConn& c) { c.echo(); };
}

// PEEREXIT_E2E_SMALL=1 leaves the 256 MiB tunnel out (a slow machine or
// tree).
bool big_tunnels() {
  const char* small = std::getenv("PEEREXIT_E2E_SMALL");
  return small == nullptr || std::string_view(small) != "1";
}

struct Tunnelled {
  std::string reply;
  long received = 0;
  bool same = false;
  std::string closed;
};

// Opens a tunnel and sends `bytes` random bytes through it to an echoing
// target, reading them back.
std::optional<Tunnelled> tunnel(TestNet& net, const std::string& request, long bytes) {
  auto line = net.command("tunnel", R"("request":")" + base64(request) + R"(","bytes":)" + std::to_string(bytes) +
                                        R"(,"timeoutMs":240000)", 250s);
  if (!line || json_raw(*line, "error")) return std::nullopt;
  return Tunnelled{unbase64(json_string(*line, "reply").value_or("")),
                   std::stol(json_raw(*line, "received").value_or("0")), json_raw(*line, "same") == "true",
                   json_string(*line, "closed").value_or("")};
}

// CONNECT to targets on port 443, by address and by name (a local dnsmasq
// answers), with the address-family fields choosing among a name's
// addresses: the reply comes first, then the bytes both ways, intact.
TEST_P(ProxyE2EOver, ConnectTunnelsToTheTarget) {
  const std::string v4 = random_loopback();
  Target target4(v4, 443, echo());
  ASSERT_TRUE(target4.ok()) << "cannot listen on " << v4 << ":443";
  // [::1]:443 is one port for every run of this test (one per server and
  // transport, maybe side by side): wait for it to be free.
  std::unique_ptr<Target> held6;
  for (auto until = std::chrono::steady_clock::now() + 300s;;) {
    held6 = std::make_unique<Target>("::1", 443, echo());
    if (held6->ok() || std::chrono::steady_clock::now() > until) break;
    held6.reset();
    std::this_thread::sleep_for(200ms);
  }
  Target& target6 = *held6;
  ASSERT_TRUE(target6.ok()) << "cannot listen on [::1]:443";
  if (peerexit::testing::lacks_tool(dns::testing::Dnsmasq::missing())) return;
  dns::testing::Dnsmasq dns({"--host-record=tunnel.test," + v4, "--host-record=both.test," + v4 + ",::1",
                             "--host-record=v6.test,::1"});
  ASSERT_TRUE(dns.ok());
  TestNet net(options());
  ASSERT_TRUE(net.ok());
  Agent agent(args("abc", net.addr(), {"-dns=" + dns.address()}));
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());

  struct Case {
    std::string name, request;
    long bytes;
    Target* target;  // the one that must get the connection
  };
  const std::vector<Case> cases = {
      {"IPv4 literal, 32 MiB", "CONNECT " + v4 + ":443 HTTP/1.1\r\nHost: " + v4 + ":443\r\n\r\n", 32 << 20,
       &target4},
      {"IPv4 literal, 256 MiB", "CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n", big_tunnels() ? 256L << 20 : 0, &target4},
      {"name", "CONNECT tunnel.test:443 HTTP/1.1\r\n\r\n", 1 << 16, &target4},
      {"IPv6 asked for", "CONNECT both.test:443 HTTP/1.1\r\nIpv6: 1\r\n\r\n", 1 << 16, &target6},
      {"IPv6 asked for, case aside", "CONNECT both.test:443 HTTP/1.1\r\nIPV6: yes\r\n\r\n", 1 << 16, &target6},
      {"IPv6 name", "CONNECT v6.test:443 HTTP/1.1\r\n\r\n", 1 << 16, &target6},
      {"IPv6 cancelled by IPv4", "CONNECT tunnel.test:443 HTTP/1.1\r\nIpv6: 1\r\nIpv4: 1\r\n\r\n", 1 << 16,
       &target4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bytes == 0) continue;  // left to the Release tree
    const int before4 = target4.accepted(), before6 = target6.accepted();
    auto t = tunnel(net, c.request, c.bytes);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reply, kConnectReply);
    EXPECT_EQ(t->received, c.bytes);
    EXPECT_TRUE(t->same) << "the bytes came back changed";
    EXPECT_EQ(target4.accepted() - before4, c.target == &target4 ? 1 : 0);
    EXPECT_EQ(target6.accepted() - before6, c.target == &target6 ? 1 : 0);
  }
  EXPECT_THAT(agent.logs("failed to dial the host"), IsEmpty());
  stop(agent);
}

// Dial failures: logged with the host, the stream closed with no reply.
TEST(ProxyE2E, ConnectDialFailureClosesWithoutReply) {
  const std::string v4 = random_loopback();  // nothing listens on its 443
  if (peerexit::testing::lacks_tool(dns::testing::Dnsmasq::missing())) return;
  dns::testing::Dnsmasq dns({"--host-record=v4only.test," + v4});
  ASSERT_TRUE(dns.ok());
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr(), {"-dns=" + dns.address()}));
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());
  struct Case {
    std::string name, request, host;
  };
  const std::vector<Case> cases = {
      {"refused", "CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n", v4 + ":443"},
      {"IPv6 asked for, name has none", "CONNECT v4only.test:443 HTTP/1.1\r\nIpv6: 1\r\n\r\n", "v4only.test:443"},
      {"a port other than 443", "CONNECT v4only.test:8443 HTTP/1.1\r\n\r\n", "v4only.test:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = agent.logs().size();
    auto reply = proxy(net, c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "");
    EXPECT_EQ(reply->closed, "eof");
    auto line = agent.wait_log("failed to dial the host", from);
    ASSERT_TRUE(line);
    EXPECT_EQ(json_string(*line, "host"), c.host);
    EXPECT_THAT(json_string(*line, "error").value_or(""), ::testing::Not(IsEmpty()));
  }
  stop(agent);
}

// The copy time limit: a direction idle for longer than it ends, and the
// target connection is closed; zero never ends an idle tunnel; a negative
// limit lets each direction make one pass.
TEST(ProxyE2E, ConnectCopyTimeLimit) {
  const std::string v4 = random_loopback();
  Target target(v4, 443, echo());
  ASSERT_TRUE(target.ok());
  TestNet net;
  ASSERT_TRUE(net.ok());
  const std::string request = "CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n";
  auto open = [&](const std::string& timeout, std::unique_ptr<Agent>& agent) -> std::optional<std::string> {
    agent = std::make_unique<Agent>(Agent::args("abc", net.addr(), {"-timeout-copy=" + timeout}));
    if (!agent->wait_log("running")) return std::nullopt;
    auto h = net.command("open");
    if (!h) return std::nullopt;
    auto stream = json_raw(*h, "stream").value_or("0");
    net.command("write", R"("stream":)" + stream + R"(,"data":")" + base64(request) + "\"");
    auto r = net.command("read", R"("stream":)" + stream + R"(,"all":true,"limit":57)");
    if (!r || unbase64(json_string(*r, "data").value_or("")) != kConnectReply) return std::nullopt;
    return stream;
  };
  auto round_trip = [&](const std::string& stream, const std::string& bytes) {
    net.command("write", R"("stream":)" + stream + R"(,"data":")" + base64(bytes) + "\"");
    auto r = net.command("read", R"("stream":)" + stream + R"(,"all":true,"limit":)" + std::to_string(bytes.size()) +
                                     R"(,"timeoutMs":3000)");
    return r ? unbase64(json_string(*r, "data").value_or("")) : std::string("no reply");
  };
  {
    SCOPED_TRACE("1s: idle directions end, the target is closed");
    std::unique_ptr<Agent> agent;
    auto s = open("1s", agent);
    ASSERT_TRUE(s);
    EXPECT_EQ(round_trip(*s, "ping"), "ping");
    EXPECT_TRUE(target.wait_handled(1));
    net.command("reset", R"("stream":)" + *s);
    stop(*agent);
  }
  {
    SCOPED_TRACE("negative: one pass each way");
    std::unique_ptr<Agent> agent;
    auto s = open("-1s", agent);
    ASSERT_TRUE(s);
    EXPECT_EQ(round_trip(*s, "once"), "once");
    EXPECT_TRUE(target.wait_handled(2));
    net.command("reset", R"("stream":)" + *s);
    stop(*agent);
  }
  {
    SCOPED_TRACE("zero: no limit");
    std::unique_ptr<Agent> agent;
    auto s = open("0s", agent);
    ASSERT_TRUE(s);
    EXPECT_EQ(round_trip(*s, "before"), "before");
    // Longer than the 1 s limit above would allow.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(round_trip(*s, "after"), "after");
    net.command("reset", R"("stream":)" + *s);
    stop(*agent);
  }
}


// An "https" URL: the agent sets up TLS to the target itself (port 443 when
// the URL names none) and checks the certificate against the trusted roots,
// here a test CA given to one agent alone through its environment.
TEST(ProxyE2E, HttpsTargetOverTheAgentsOwnTls) {
  const std::string v4 = random_loopback();
  TestCerts certs(v4);
  ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
  std::mutex mu;
  std::string head;
  Target target(v4, 443, over_tls(certs.cert, certs.key, answer_once(kOk, &head, &mu)));
  ASSERT_TRUE(target.ok());
  TestNet net;
  ASSERT_TRUE(net.ok());
  std::vector<std::string> trusting = {"env", "SSL_CERT_FILE=" + certs.ca};
  for (auto& a : Agent::args("abc", net.addr())) trusting.push_back(a);
  const std::string request = "GET https://" + v4 + "/s?x=1 HTTP/1.1\r\n\r\n";
  {
    SCOPED_TRACE("test CA trusted");
    Agent agent(trusting);
    ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());
    auto reply = proxy(net, request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, kOk);
    EXPECT_EQ(reply->closed, "eof");
    ASSERT_TRUE(target.wait_handled(1));
    std::lock_guard lock(mu);
    EXPECT_EQ(head, "GET /s?x=1 HTTP/1.1\r\nHost: " + v4 + "\r\nUser-Agent: " + kUA +
                        "\r\nAccept-Encoding: gzip\r\n\r\n");
    stop(agent);
  }
  {
    SCOPED_TRACE("test CA unknown");
    Agent agent(Agent::args("abc", net.addr()));
    ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());
    auto reply = proxy(net, request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, "");
    EXPECT_EQ(reply->closed, "eof");
    auto line = agent.wait_log("failed to do a round trip");
    ASSERT_TRUE(line);
    EXPECT_EQ(json_string(*line, "host"), v4);
    EXPECT_THAT(json_string(*line, "error").value_or(""), ::testing::HasSubstr("certificate"));
    stop(agent);
  }
}

}  // namespace
}  // namespace peerexit::e2e
