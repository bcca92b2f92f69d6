// SIGINT and SIGTERM end the agent at every stage, promptly and in order:
// "disconnecting" when it was connected, exit status 0; a second signal
// during the shutdown ends it at once; a dial or a name lookup under way
// does not hold the shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "support/base64.hpp"
#include "support/over_servers.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

// A loopback address of the test's own, so its sockets are told apart.
std::string random_loopback_ip() {
  std::mt19937 rnd(std::random_device{}());
  return "127." + std::to_string(1 + rnd() % 250) + "." + std::to_string(rnd() % 250) + "." +
         std::to_string(1 + rnd() % 250);
}

sockaddr_in loopback_address(const std::string& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// A listener on ip:443 whose accept queue is full, so the kernel drops
// every further SYN: a connect to it stays pending until its time limit.
class UnansweredPort {
 public:
  explicit UnansweredPort(const std::string& ip) {
    const sockaddr_in sa = loopback_address(ip, 443);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 0) != 0)
      return;
    // Connections that complete fill the queue; the first that does not
    // shows it is full (and is dropped, so no SYN of ours stays behind).
    for (int i = 0; i < 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 300) != 1) {
        ::close(fd);
        full_ = true;
        return;
      }
      fillers_.push_back(fd);
    }
  }
  ~UnansweredPort() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  bool ok() const { return full_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  bool full_ = false;
};

// Whether some socket has sent a SYN to ip:443 and waits for the answer
// (SYN_SENT in /proc/net/tcp), within `limit`.
bool wait_syn_sent(const std::string& ip, std::chrono::milliseconds limit) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  char remote[16];
  std::snprintf(remote, sizeof remote, "%08X:01BB", a.s_addr);  // as the kernel prints it
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state;
      fields >> slot >> local >> rem >> state;
      if (rem == remote && state == "02") return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A name server on 127.0.0.1 that takes queries and never answers.
class SilentNameServer {
 public:
  SilentNameServer() {
    sockaddr_in sa = loopback_address("127.0.0.1", 0);
    socklen_t len = sizeof sa;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      return;
    port_ = ntohs(sa.sin_port);
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // Whether a query arrived within `limit`.
  bool wait_query(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

enum class Stage {
  connecting,  // no server accepts: the connect loop and its waits
  waiting,     // authorized, start-up still in its 3 s wait
  connected,   // past start-up, heartbeat running
  tunnel,      // connected, with a CONNECT tunnel open to a silent target
};

const char* name(Stage s) {
  switch (s) {
    case Stage::connecting: return "connecting";
    case Stage::waiting: return "waiting";
    case Stage::connected: return "connected";
    case Stage::tunnel: return "tunnel";
  }
  return "?";
}

class SignalsE2E : public ::testing::TestWithParam<std::tuple<int, Stage>> {};

INSTANTIATE_TEST_SUITE_P(SignalsAndStages, SignalsE2E,
                         ::testing::Combine(::testing::Values(SIGINT, SIGTERM),
                                            ::testing::Values(Stage::connecting, Stage::waiting, Stage::connected,
                                                              Stage::tunnel)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == SIGINT ? "SIGINT_" : "SIGTERM_") +
                                  name(std::get<1>(info.param));
                         });

TEST_P(SignalsE2E, EndsTheAgentWithinTwoSeconds) {
  const auto [sig, stage] = GetParam();
  // A silent target on a loopback address of its own, port 443.
  const std::string ip = random_loopback_ip();
  std::unique_ptr<Target> silent;
  if (stage == Stage::tunnel) {
    silent = std::make_unique<Target>(ip, 443, [](TargetConn& c) { c.read_all(60000); });
    ASSERT_TRUE(silent->ok());
  }
  TestNet net({.deny = stage == Stage::connecting});
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr()));

  const bool connected = stage != Stage::connecting;
  if (stage == Stage::connecting) {
    // Both the loop's wait and its attempts: signal between two failures.
    std::size_t at = 0;
    ASSERT_TRUE(agent.wait_log("failed to connect, retry in 1s", 0, 30s, &at)) << ::testing::PrintToString(agent.logs());
    ASSERT_TRUE(agent.wait_log("failed to connect, retry in 1s", at + 1));
  } else {
    ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());
    // The authorization is logged first; start-up then waits 3 s more
    // (with room for a loaded machine).
    if (stage != Stage::waiting) std::this_thread::sleep_for(6s);
  }
  if (stage == Stage::tunnel) {
    const std::string head = "CONNECT " + ip + ":443 HTTP/1.1\r\nHost: " + ip + ":443\r\n\r\n";
    auto opened = net.command("open");
    ASSERT_TRUE(opened);
    const std::string stream = R"("stream":)" + json_raw(*opened, "stream").value_or("0");
    ASSERT_TRUE(net.command("write", stream + R"(,"data":")" + base64(head) + "\""));
    auto reply = net.command("read", stream + R"(,"all":false)");
    ASSERT_TRUE(reply);
    ASSERT_THAT(json_string(*reply, "data").value_or(""), ::testing::Not(::testing::IsEmpty())) << *reply;
    ASSERT_TRUE(silent->accepted() == 1);
  }

  agent.process().signal(sig);
  const auto status = agent.wait(2s);
  ASSERT_TRUE(status) << "still running 2 s after the signal: " << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(agent.logs("disconnecting").size(), connected ? 1u : 0u) << ::testing::PrintToString(agent.logs());
  if (connected) {
    EXPECT_EQ(json_string(agent.logs().back(), "msg"), "disconnecting");
  }
}

// A second signal while the agent is shutting down ends it at once, by
// that signal's default effect. The test-only hold keeps the shutdown open
// well past the second signal, so an agent that ignored it would still be
// running at the bound.
class SecondSignalE2E : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignalE2E, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST_P(SecondSignalE2E, EndsTheAgentAtOnceByTheSignalsDefaultEffect) {
  const int sig = GetParam();
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr()), {Agent::kAllowPrivateTargets, "PEEREXIT_TEST_HOLD_SHUTDOWN=60s"});
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());
  agent.process().signal(sig);
  // "disconnecting" is written as the shutdown begins; the hold follows.
  ASSERT_TRUE(agent.wait_log("disconnecting", 0, 2s)) << ::testing::PrintToString(agent.logs());
  // Still shutting down a moment later: only the hold keeps it so long.
  ASSERT_FALSE(agent.wait(500ms)) << "the shutdown was not held open";
  agent.process().signal(sig);
  const auto status = agent.wait(2s);
  ASSERT_TRUE(status) << "a second signal did not end the agent";
  EXPECT_EQ(*status, 128 + sig);
}

// Work under way on a request's behalf does not hold the shutdown: a dial
// to a target that never answers, or a name lookup at a name server that
// never answers, is cancelled when the signal comes (the dial and lookup
// limits are far beyond the test).
enum class Pending { tunnel_dial, plain_dial, tunnel_lookup };

struct PendingCase {
  const char* name;
  Pending what;
};

class PendingWorkE2E : public ::testing::TestWithParam<PendingCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, PendingWorkE2E,
                         ::testing::Values(PendingCase{"tunnel_dial", Pending::tunnel_dial},
                                           PendingCase{"plain_dial", Pending::plain_dial},
                                           PendingCase{"tunnel_lookup", Pending::tunnel_lookup}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PendingWorkE2E, SigtermEndsTheAgentWithinTwoSeconds) {
  const Pending what = GetParam().what;
  const std::string ip = random_loopback_ip();
  UnansweredPort target(ip);
  ASSERT_TRUE(target.ok());
  SilentNameServer dns;
  ASSERT_TRUE(dns.ok());
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr(),
                          {"-timeout-dial=60s", "-timeout-dns=60s", "-dns=127.0.0.1:" + std::to_string(dns.port())}));
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());

  std::string head;
  switch (what) {
    case Pending::tunnel_dial: head = "CONNECT " + ip + ":443 HTTP/1.1\r\nHost: " + ip + ":443\r\n\r\n"; break;
    case Pending::plain_dial: head = "GET http://" + ip + ":443/ HTTP/1.1\r\nHost: " + ip + ":443\r\n\r\n"; break;
    case Pending::tunnel_lookup: head = "CONNECT silent.test:443 HTTP/1.1\r\nHost: silent.test:443\r\n\r\n"; break;
  }
  auto opened = net.command("open");
  ASSERT_TRUE(opened);
  const std::string stream = R"("stream":)" + json_raw(*opened, "stream").value_or("0");
  ASSERT_TRUE(net.command("write", stream + R"(,"data":")" + base64(head) + "\""));
  // The work is under way: the agent's SYN waits unanswered, or its query
  // has reached the name server.
  if (what == Pending::tunnel_lookup) {
    ASSERT_TRUE(dns.wait_query(30s)) << ::testing::PrintToString(agent.logs());
  } else {
    ASSERT_TRUE(wait_syn_sent(ip, 30s)) << ::testing::PrintToString(agent.logs());
  }

  agent.process().signal(SIGTERM);
  const auto status = agent.wait(2s);
  ASSERT_TRUE(status) << "still running 2 s after the signal: " << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(agent.logs("disconnecting").size(), 1u) << ::testing::PrintToString(agent.logs());
  // What the shutdown cut short is not a failure worth an entry.
  EXPECT_THAT(agent.logs("failed to dial the host"), ::testing::IsEmpty());
  EXPECT_THAT(agent.logs("failed to do a round trip"), ::testing::IsEmpty());
}

// SIGTERM, as a service manager sends it, to a connected agent: before the
// process ends, the server sees an orderly goodbye (a yamux GoAway
// "normal" over TCP, a CONNECTION_CLOSE without error over QUIC), as each
// server peer reports it.
class GoodbyeE2E : public OverServers {};

TEST_P(GoodbyeE2E, ServerSeesAnOrderlyCloseOnSigterm) {
  TestNet net(options());
  ASSERT_TRUE(net.ok());
  Agent agent(args("abc", net.addr()));
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());
  ASSERT_TRUE(net.wait_event("answered"));
  agent.process().signal(SIGTERM);
  const auto status = agent.wait(2s);
  ASSERT_TRUE(status) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(*status, 0);
  auto gone = net.wait_event("disconnected", 0, 10s);
  ASSERT_TRUE(gone);
  if (transport() == "tcp") {
    EXPECT_EQ(json_raw(*gone, "goAway"), "0") << *gone;
  }
  EXPECT_EQ(json_raw(*gone, "closeError"), "null") << *gone;
}

INSTANTIATE_TEST_SUITE_P(Servers, GoodbyeE2E, ::testing::ValuesIn(all_server_transports()), over_servers_name);

}  // namespace
}  // namespace peerexit::e2e
