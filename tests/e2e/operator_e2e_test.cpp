// What an operator of an unattended agent sees: the start entry, one entry
// per server authorization, a heartbeat with the agent's load, failure
// causes per address, the reason of a disconnection; the metrics endpoint
// moving during a tunnel; readiness and status sent to the service manager.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using ::testing::HasSubstr;

// Sets environment variables for the agents started in its lifetime.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// The service manager's end of sd_notify: a datagram socket.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = "/tmp/peerexit-notify-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Messages until one holds `what`; false if none did within the bound.
  bool wait_for(const std::string& what, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      received.emplace_back(buf, static_cast<std::size_t>(n));
      if (received.back().find(what) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> received;

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// GET /metrics from the agent; the body, or "" on failure.
std::string scrape(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// The value of one series ("name" or "name{labels}"); -1 when absent.
double series(const std::string& text, const std::string& name) {
  const auto at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

std::string field(const std::optional<std::string>& line, std::string_view key) {
  return line ? json_raw(*line, key).value_or("<missing>") : "<no line>";
}

std::string random_loopback() {
  std::random_device rd;
  return "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 249);
}

// The agent with metrics on a free port, readiness through `notify`, and
// loopback targets allowed.
std::unique_ptr<Agent> start_with_metrics(const TestNet& net, const NotifySocket& notify) {
  ScopedEnv env({{"PEEREXIT_METRICS_ADDR", "127.0.0.1:0"},
                 {"NOTIFY_SOCKET", notify.path()},
                 {"PEEREXIT_ALLOW_PRIVATE_TARGETS", "1"}});
  // The tunnel of the test ends when both directions have been idle this long.
  return std::make_unique<Agent>(Agent::args("abc", net.addr(), {"-ticker-heartbeat=5s", "-timeout-copy=15s"}));
}

void check_start_entry(const std::string& start, const TestNet& net) {
  EXPECT_EQ(field(start, "level"), "\"info\"");
  EXPECT_THAT(field(start, "version"), HasSubstr("peerexit@"));
  EXPECT_THAT(field(start, "peerID"), ::testing::MatchesRegex("\"(Qm|12D3)[1-9A-HJ-NP-Za-km-z]+\""));
  EXPECT_EQ(field(start, "servers"), json_quote(net.addr()));
  EXPECT_EQ(field(start, "protocol"), "\"tcp\"");
}

// A CONNECT tunnel to the echo target on v4:443 with 10000 bytes through
// it and back; the stream's handle in `stream`.
void open_echoed_tunnel(TestNet& net, const std::string& v4, std::string& stream) {
  auto h = net.command("open");
  ASSERT_TRUE(h);
  stream = json_raw(*h, "stream").value_or("0");
  const std::string request = "CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n";
  net.command("write", R"("stream":)" + stream + R"(,"data":")" + base64(request) + "\"");
  auto reply = net.command("read", R"("stream":)" + stream + R"(,"all":true,"limit":57)");
  ASSERT_TRUE(reply);
  const std::string payload(10000, 'x');
  net.command("write", R"("stream":)" + stream + R"(,"data":")" + base64(payload) + "\"");
  auto echoed = net.command("read", R"("stream":)" + stream + R"(,"all":true,"limit":10000,"timeoutMs":20000)");
  ASSERT_TRUE(echoed);
}

// Scrapes until no tunnel is counted as open (at most a minute).
bool tunnels_drop_to_0(int port) {
  for (int i = 0; i < 600; ++i) {
    if (series(scrape(port), "peerexit_tunnels_open") == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(OperatorE2E, EntriesMetricsAndReadinessDuringATunnel) {
  const std::string v4 = random_loopback();
  Target target(v4, 443, [](TargetConn& c) { c.echo(); });
  ASSERT_TRUE(target.ok()) << "cannot listen on " << v4 << ":443";
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  TestNet net;
  ASSERT_TRUE(net.ok());
  auto agent = start_with_metrics(net, notify);
  auto start = agent->wait_log("starting");
  ASSERT_TRUE(start) << ::testing::PrintToString(agent->logs());
  check_start_entry(*start, net);

  auto serving = agent->wait_log("serving metrics");
  ASSERT_TRUE(serving);
  const std::string addr = json_string(*serving, "address").value_or("");
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));

  auto authorized = agent->wait_log("server authorized");
  ASSERT_TRUE(authorized) << ::testing::PrintToString(agent->logs());
  EXPECT_EQ(field(authorized, "peerID"), json_quote(net.peer_id()));
  EXPECT_THAT(field(authorized, "address"), HasSubstr("/ip4/127.0.0.1/tcp/"));
  ASSERT_TRUE(notify.wait_for("READY=1")) << ::testing::PrintToString(notify.received);
  EXPECT_THAT(notify.received.back(), HasSubstr("STATUS=authorized servers: 1"));

  std::string m = scrape(port);
  EXPECT_EQ(series(m, "peerexit_up{version=\"" + json_string(*start, "version").value_or("") + "\"}"), 1);
  EXPECT_EQ(series(m, "peerexit_authorized_servers"), 1);
  EXPECT_EQ(series(m, "peerexit_tunnels_open"), 0);
  const double bytes_before = series(m, "peerexit_relayed_bytes_total{direction=\"to_target\"}");

  // A tunnel held open while scraping.
  std::string stream;
  open_echoed_tunnel(net, v4, stream);
  if (HasFatalFailure()) return;

  m = scrape(port);
  EXPECT_EQ(series(m, "peerexit_tunnels_open"), 1);
  EXPECT_GE(series(m, "peerexit_tunnels_total"), 1);
  EXPECT_GE(series(m, "peerexit_relayed_bytes_total{direction=\"to_target\"}") - bytes_before, 10000);
  EXPECT_GE(series(m, "peerexit_relayed_bytes_total{direction=\"from_target\"}"), 10000);
  ASSERT_TRUE(notify.wait_for("open tunnels: 1")) << ::testing::PrintToString(notify.received);

  // The heartbeat shows the same, after "connected".
  auto beat = agent->process().wait_line(Process::Stream::err, [](const std::string& l) {
    return json_string(l, "msg") == "running" && json_raw(l, "openTunnels") == "1";
  });
  ASSERT_TRUE(beat) << ::testing::PrintToString(agent->logs());
  EXPECT_TRUE(std::regex_search(*beat, std::regex(R"("connected":true,"authorizedServers":1,"openTunnels":1,)"
                                                  R"("openRequests":0,"bytesToTargets":\d+,"bytesFromTargets":\d+)")))
      << *beat;

  net.command("reset", R"("stream":)" + stream);
  EXPECT_TRUE(tunnels_drop_to_0(port)) << "the tunnel is still counted as open";

  agent->interrupt();
  EXPECT_TRUE(notify.wait_for("STOPPING=1")) << ::testing::PrintToString(notify.received);
  EXPECT_EQ(agent->wait(), 0) << ::testing::PrintToString(agent->logs());
}

TEST(OperatorE2E, FailuresSayWhy) {
  TestNet net;
  ASSERT_TRUE(net.ok());
  ClosedPort closed;
  // One address refuses; the other is a live server under a peer ID that is
  // not its own.
  const std::string wrong_id = net.addr().substr(0, net.addr().rfind("/p2p/")) + "/p2p/" + std::string(kNobodyPeerId);
  Agent failing(Agent::args("abc", closed.addr(kNobodyPeerId) + "," + wrong_id, {"-prod"}));
  auto failed = failing.wait_log("failed to connect, retry in 1s");
  ASSERT_TRUE(failed) << ::testing::PrintToString(failing.logs());
  EXPECT_EQ(field(failed, "error"), "\"failed to connect to any server\"");
  // Each address with its own cause, in the order tried.
  EXPECT_THAT(*failed, ::testing::ContainsRegex(R"("errorCauses":\[\{"error":"\[/ip4/127\.0\.0\.1/tcp/)" +
                                                std::to_string(closed.port()) +
                                                R"(\] [^"]*refused"\},\{"error":"\[[^"]*\] peer id mismatch)"));

  // A server that hangs up: the disconnection names the server and why.
  Agent agent(Agent::args("abc", net.addr(), {"-prod", "-ticker-heartbeat=5s"}));
  ASSERT_TRUE(agent.wait_log("server authorized")) << ::testing::PrintToString(agent.logs());
  // Once the heartbeat runs, the agent watches its connections.
  ASSERT_TRUE(agent.process().wait_line(Process::Stream::err, [](const std::string& l) {
    return json_string(l, "msg") == "running" && json_raw(l, "authorizedServers").has_value();
  })) << ::testing::PrintToString(agent.logs());
  ASSERT_TRUE(net.command("hangup"));
  auto lost = agent.wait_log("user was disconnected");
  ASSERT_TRUE(lost) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(field(lost, "peerID"), json_quote(net.peer_id()));
  EXPECT_NE(field(lost, "reason"), "\"\"");
  EXPECT_NE(field(lost, "reason"), "<missing>");
  agent.interrupt();
  agent.wait();
}

}  // namespace
}  // namespace peerexit::e2e
