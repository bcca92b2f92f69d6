// The agent against the local test network: authorization outcomes, the
// connect loop, the watch over the connection and the shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "support/over_servers.hpp"
#include "support/base64.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using ::testing::HasSubstr;

std::optional<std::string> field(const std::optional<std::string>& line, std::string_view key) {
  if (!line) return std::nullopt;
  return json_raw(*line, key);
}

// Whether the process maps a library whose file name holds `name`.
bool maps_library(pid_t pid, const std::string& name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// The sanitizer builds load the QUIC libraries when the agent starts.
#ifdef PEEREXIT_QUIC_LIBS_AT_START
constexpr bool libs_at_start = true;
#else
constexpr bool libs_at_start = false;
#endif

// The scenarios that must hold against either server peer over either
// transport.
class ClientE2EOver : public OverServers {};

INSTANTIATE_TEST_SUITE_P(Servers, ClientE2EOver, ::testing::ValuesIn(all_server_transports()), over_servers_name);

// One agent, one server: the frame on the wire, the "running" entry of the
// authorization, a heartbeat, and an orderly end on the interrupt.
TEST_P(ClientE2EOver, AuthorizesThenBeatsThenEndsOnInterrupt) {
  TestNet net(options({.apiKey = "abc"}));
  ASSERT_TRUE(net.ok());
  Agent agent(args("abc", net.addr(), {"-ticker-heartbeat=5s"}));

  auto frame = net.wait_event("auth-frame");
  ASSERT_TRUE(frame);
  // Three letters and an empty user agent: a 33-byte body, no whitespace.
  EXPECT_EQ(json_string(*frame, "frame"),
            "00000021"
            "7b226170695f6b6579223a22616263222c22757365725f6167656e74223a22227d");
  EXPECT_EQ(json_string(*frame, "extra"), "") << "nothing follows the frame";

  std::size_t at = 0;
  auto running = agent.wait_log("running", 0, 30s, &at);
  ASSERT_TRUE(running) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(field(running, "connected"), "true");
  EXPECT_EQ(field(running, "level"), "\"info\"");
  // GnuTLS and ngtcp2 are loaded for QUIC only: over TCP they cost nothing.
  const bool quic_libs = libs_at_start || transport() == "quic";
  EXPECT_EQ(maps_library(agent.process().pid(), "libngtcp2"), quic_libs);
  EXPECT_EQ(maps_library(agent.process().pid(), "libgnutls"), quic_libs);

  auto beat = agent.wait_log("running", at + 1);
  ASSERT_TRUE(beat);
  EXPECT_EQ(field(beat, "connected"), "true");

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(agent.logs("disconnecting").size(), 1u);
  EXPECT_THAT(agent.logs("failed to connect, retry in 1s"), ::testing::IsEmpty());
}

// Every way a server can answer badly: one log entry each; the agent
// closes that connection and dials again at the connect period, and stays
// up and unconnected. The cases run side by side.
TEST_P(ClientE2EOver, AuthorizationOutcomes) {
  struct Case {
    std::string mode;
    std::string msg;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"unknown", "unknown server response", std::nullopt},
      {"empty", "unknown server response", std::nullopt},
      {"long", "failed to read authorization response", "short buffer"},
      {"close", "failed to read authorization response", "EOF"},
      {"partial", "failed to read authorization response", "unexpected EOF"},
  };
  std::vector<std::unique_ptr<TestNet>> nets;
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& c : cases) {
    nets.push_back(std::make_unique<TestNet>(options({.apiKey = "abc", .auth = c.mode})));
    ASSERT_TRUE(nets.back()->ok());
    agents.push_back(std::make_unique<Agent>(args("abc", nets.back()->addr())));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    auto line = agents[i]->wait_log(cases[i].msg);
    ASSERT_TRUE(line) << ::testing::PrintToString(agents[i]->logs());
    EXPECT_EQ(field(line, "level"), "\"error\"");
    EXPECT_EQ(json_string(*line, "error"), cases[i].error);
    EXPECT_FALSE(field(line, "connected"));
    // That connection is closed, and a new one comes at the next attempt.
    std::size_t at = 0;
    ASSERT_TRUE(nets[i]->wait_event("disconnected", 0, 30s, &at));
    ASSERT_TRUE(nets[i]->wait_event("connected", at + 1)) << "dialled again";
    EXPECT_THAT(agents[i]->logs("running"), ::testing::IsEmpty());
    agents[i]->process().signal(SIGTERM);
    EXPECT_EQ(agents[i]->wait(), 0) << ::testing::PrintToString(agents[i]->logs());
    EXPECT_THAT(agents[i]->logs("disconnecting"), ::testing::IsEmpty());
  }
}

// A refused key cannot become right by trying again: one fatal entry that
// says so, and an exit status of its own (78, sysexits' EX_CONFIG), which
// tells a service manager not to restart the agent; 1 is any other fatal
// entry, after which a restart may help.
TEST(ClientE2E, RefusedKeyEndsTheAgent) {
  constexpr int kKeyRefusedStatus = 78;
  for (const char* mode : {"check", "refuse"}) {
    SCOPED_TRACE(mode);
    TestNet net({.apiKey = "abc", .auth = mode});
    ASSERT_TRUE(net.ok());
    Agent agent(Agent::args("wrong", net.addr()));
    EXPECT_EQ(agent.wait(), kKeyRefusedStatus) << ::testing::PrintToString(agent.logs());
    auto logs = agent.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(json_string(logs.back(), "level"), "fatal");
    EXPECT_EQ(json_string(logs.back(), "msg"), "failed to authorize, invalid token was given");
    EXPECT_EQ(json_string(logs.back(), "error"), "the server refused the API key");
    EXPECT_THAT(agent.logs("running"), ::testing::IsEmpty());
  }
}

// What the agent sends is escaped the way the servers' JSON reader
// expects: "<", ">", "&" as \u escapes, invalid UTF-8 as U+FFFD.
TEST(ClientE2E, AuthorizationFrameEscapes) {
  TestNet net({.apiKey = "abc", .auth = "refuse"});
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("a<>&\xff", net.addr(), {"-ua=x/1"}));
  auto frame = net.wait_event("auth-frame");
  ASSERT_TRUE(frame);
  const std::string body = R"({"api_key":"a\u003c\u003e\u0026\ufffd","user_agent":"x/1"})";
  EXPECT_EQ(json_string(*frame, "body"), body);
  EXPECT_EQ(json_string(*frame, "frame")->substr(0, 8), "0000003a");
  ASSERT_EQ(body.size(), 0x3au);
  EXPECT_TRUE(agent.wait_log("failed to authorize, invalid token was given"));
}

// Failing connect attempts: one error entry per period, with the period
// in duration notation and the reason in "error".
TEST(ClientE2E, FailedConnectAttemptsAreLoggedPerPeriod) {
  ClosedPort closed;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string msg;
    std::string error;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"unreachable", Agent::args("abc", closed.addr(kNobodyPeerId)), "failed to connect, retry in 1s",
       "failed to connect to any server", 2},
      {"long period", Agent::args("abc", closed.addr(kNobodyPeerId), {"-ticker-connect=1m30s"}),
       "failed to connect, retry in 1m30s", "failed to connect to any server", 1},
  };
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& c : cases) agents.push_back(std::make_unique<Agent>(c.args));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::size_t at = 0;
    for (std::size_t n = 0; n < cases[i].entries; ++n) {
      auto line = agents[i]->wait_log(cases[i].msg, n == 0 ? 0 : at + 1, 30s, &at);
      ASSERT_TRUE(line) << ::testing::PrintToString(agents[i]->logs());
      // "connected" comes before "error".
      EXPECT_THAT(*line, HasSubstr(R"("connected":false,"error":")" + cases[i].error + "\""));
    }
    agents[i]->process().signal(SIGTERM);
    EXPECT_EQ(agents[i]->wait(), 0) << ::testing::PrintToString(agents[i]->logs());
  }
}

// Two servers, the first unreachable: the second one authorizes.
TEST(ClientE2E, SecondServerWhenFirstIsUnreachable) {
  ClosedPort closed;
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", closed.addr(kNobodyPeerId) + "," + net.addr()));
  auto running = agent.wait_log("running");
  ASSERT_TRUE(running) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(field(running, "connected"), "true");
  EXPECT_THAT(agent.logs("failed to connect, retry in 1s"), ::testing::IsEmpty());
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(agent.logs("disconnecting").size(), 1u);
}

// An interrupt while no server can be reached ends the agent there: no
// "disconnecting" (it never was connected), status 0, and no connection
// is made afterwards.
TEST(ClientE2E, InterruptWhileConnectingEndsTheAgent) {
  TestNet net({.deny = true});
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr()));
  ASSERT_TRUE(agent.wait_log("failed to connect, retry in 1s")) << ::testing::PrintToString(agent.logs());
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  EXPECT_THAT(agent.logs("disconnecting"), ::testing::IsEmpty());
  EXPECT_THAT(agent.logs("running"), ::testing::IsEmpty());
}

// The server drops the agent: the loss is logged once, the heartbeat is
// honest, and the agent dials again until the server has authorized it.
TEST_P(ClientE2EOver, ServerGoneIsLoggedAndRedialled) {
  TestNet net(options());
  ASSERT_TRUE(net.ok());
  Agent agent(args("abc", net.addr(), {"-ticker-heartbeat=5s"}));
  // Authorized, then the first heartbeat.
  std::size_t at = 0;
  ASSERT_TRUE(agent.wait_log("running", 0, 30s, &at)) << ::testing::PrintToString(agent.logs());
  ASSERT_TRUE(agent.wait_log("running", at + 1, 30s, &at));
  // Refused for a while (over TCP; the gate does not hold QUIC back).
  ASSERT_TRUE(net.command("deny", R"("deny":true)"));
  ASSERT_TRUE(net.command("hangup"));

  auto lost = agent.wait_log("user was disconnected", at + 1, 30s, &at);
  ASSERT_TRUE(lost) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(field(lost, "connected"), "false");
  EXPECT_EQ(field(lost, "level"), "\"error\"");
  auto beat = agent.wait_log("running", at + 1);
  ASSERT_TRUE(beat);
  EXPECT_EQ(field(beat, "connected"), "false");

  ASSERT_TRUE(net.command("deny", R"("deny":false)"));
  auto back = agent.process().wait_line(Process::Stream::err, [](const std::string& l) {
    return json_string(l, "msg") == std::optional<std::string>("running") &&
           json_raw(l, "connected") == std::optional<std::string>("true");
  }, at + 1);
  ASSERT_TRUE(back) << ::testing::PrintToString(agent.logs());
  // The server's own record of its second answer follows the agent's.
  std::size_t first = 0;
  ASSERT_TRUE(net.wait_event("answered", 0, 30s, &first));
  EXPECT_TRUE(net.wait_event("answered", first + 1)) << "authorized again";
  EXPECT_EQ(agent.logs("user was disconnected").size(), 1u);

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(agent.logs("disconnecting").size(), 1u);
}

// A loopback target site: answers each connection with a fixed HTTP
// response once the request head is in, or echoes every byte.
class Target {
 public:
  Target(const std::string& ip, int port, bool echo) : echo_(echo) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Target() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (stop_ || ::poll(&q, 1, 50) < 0) break;
        if (q.revents == 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        if (echo_) {
          if (::write(c, buf, static_cast<std::size_t>(n)) != n) break;
          continue;
        }
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) {
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
          (void)!::write(c, reply.data(), reply.size());
          break;
        }
      }
      ::close(c);
    }
  }

  bool echo_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Proxied traffic through the agent: a plain GET forwarded to a loopback
// site and a CONNECT tunnel to a loopback echo on port 443 (a random
// 127/8 address, so parallel runs do not collide).
TEST_P(ClientE2EOver, ForwardsAPlainGetAndTunnelsAConnect) {
  Target web("127.0.0.1", 0, false);
  std::mt19937 rnd(std::random_device{}());
  const std::string tunnel_ip = "127." + std::to_string(1 + rnd() % 250) + "." + std::to_string(rnd() % 250) + "." +
                                std::to_string(1 + rnd() % 250);
  Target echo(tunnel_ip, 443, true);
  ASSERT_NE(web.port(), 0);
  ASSERT_EQ(echo.port(), 443);
  TestNet net(options({.apiKey = "abc"}));
  ASSERT_TRUE(net.ok());
  Agent agent(args("abc", net.addr()));
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());

  const std::string host = "127.0.0.1:" + std::to_string(web.port());
  auto get = net.command("proxy", R"("request":")" + base64("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                                                             "\r\n\r\n") + R"(","readAll":true)");
  ASSERT_TRUE(get);
  const std::string page = unbase64(json_string(*get, "response").value_or(""));
  EXPECT_THAT(page, HasSubstr("HTTP/1.1 200 OK\r\n")) << *get;
  EXPECT_THAT(page, ::testing::EndsWith("\r\n\r\nhello"));

  const std::string head = "CONNECT " + tunnel_ip + ":443 HTTP/1.1\r\nHost: " + tunnel_ip + ":443\r\n\r\n";
  const std::string payload = "bytes through the tunnel";
  const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  // The payload goes once the reply is in, as a client of the tunnel would.
  auto opened = net.command("open");
  ASSERT_TRUE(opened);
  const std::string stream = R"("stream":)" + json_raw(*opened, "stream").value_or("0");
  ASSERT_TRUE(net.command("write", stream + R"(,"data":")" + base64(head) + "\""));
  auto answer = net.command("read", stream + R"(,"all":true,"limit":)" + std::to_string(reply.size()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(unbase64(json_string(*answer, "data").value_or("")), reply) << *answer;
  ASSERT_TRUE(net.command("write", stream + R"(,"data":")" + base64(payload) + "\""));
  auto echoed = net.command("read", stream + R"(,"all":true,"limit":)" + std::to_string(payload.size()));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(unbase64(json_string(*echoed, "data").value_or("")), payload) << *echoed;
  ASSERT_TRUE(net.command("reset", stream));
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
}

// One server with a TCP and a QUIC address and an empty "protocol": the
// agent connects over whichever of the two works.
TEST(ClientE2E, ConnectsOverWhicheverTransportWorks) {
  ClosedPort closed;
  TestNet net({.transport = "both"});
  ASSERT_TRUE(net.ok());
  ASSERT_EQ(net.addrs().size(), 2u);
  const std::string tcp = net.addrs()[0], quic = net.addrs()[1];
  ASSERT_NE(quic.find("/quic-v1/"), std::string::npos) << quic;
  struct Case {
    std::string name, servers;
  };
  const std::vector<Case> cases = {
      {"both work", tcp + "," + quic},
      {"only QUIC works", closed.addr(net.peer_id()) + "," + quic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent agent(Agent::args("abc", c.servers, {"-protocol="}));
    auto running = agent.wait_log("running");
    ASSERT_TRUE(running) << ::testing::PrintToString(agent.logs());
    EXPECT_EQ(field(running, "connected"), "true");
    agent.interrupt();
    EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  }
}

}  // namespace
}  // namespace peerexit::e2e
