// The agent keeps its servers: a server that goes away is dialled again at
// the connect period until it has authorized the agent once more, and the
// heartbeat says what is true throughout.
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

#include "support/required_tool.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A directory under /tmp for the server's identity, removed afterwards.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/peerexit-recovery-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// The port of "/ip4/127.0.0.1/tcp/N/..." or "/ip4/127.0.0.1/udp/N/...".
int port_of(const std::string& addr) {
  for (const char* proto : {"/tcp/", "/udp/"}) {
    if (auto at = addr.find(proto); at != std::string::npos) return std::stoi(addr.substr(at + 5));
  }
  return 0;
}

// "1.034s", "846ms", "1s" in seconds; -1 for anything else.
double seconds_of(const std::string& d) {
  try {
    if (d.ends_with("ms")) return std::stod(d.substr(0, d.size() - 2)) / 1000;
    if (d.ends_with("s")) return std::stod(d.substr(0, d.size() - 1));
  } catch (const std::exception&) {
  }
  return -1;
}

bool is_running(const std::string& line, const char* connected) {
  return json_string(line, "msg") == std::optional<std::string>("running") &&
         json_raw(line, "connected") == std::optional<std::string>(connected);
}

// Server peer, transport, seconds between the authorization and the
// server's death (1 s falls in start-up's wait after its first successful
// attempt, 20 s long after it), and seconds until it is back on its port
// (0: at once, before the agent's next packet could tell it was gone).
struct Outage {
  std::string server, transport;
  int kill_after, down;
};

std::string outage_name(const ::testing::TestParamInfo<Outage>& info) {
  const auto& o = info.param;
  return o.server + "_" + o.transport + "_after_" + std::to_string(o.kill_after) + "s_down_" + std::to_string(o.down) +
         "s";
}

class RecoveryE2E : public ::testing::TestWithParam<Outage> {
 protected:
  void SetUp() override {
    // A killed server's stdin is a broken pipe: its end must not end us.
    ::signal(SIGPIPE, SIG_IGN);
    if (peerexit::testing::lacks_tool(missing_server(GetParam().server))) return;
  }
};

INSTANTIATE_TEST_SUITE_P(ServersTransportsAndMoments, RecoveryE2E,
                         ::testing::Values(Outage{"js", "tcp", 1, 6}, Outage{"js", "tcp", 20, 6},
                                           Outage{"js", "quic", 1, 6}, Outage{"js", "quic", 20, 6},
                                           Outage{"go", "tcp", 20, 6}, Outage{"go", "quic", 1, 6},
                                           Outage{"go", "quic", 20, 6}, Outage{"go", "tcp", 20, 0},
                                           Outage{"go", "quic", 20, 0}),
                         outage_name);

// Ends the agent the orderly way: one goodbye entry, exit status 0.
void stop_agent(Agent& agent) {
  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(agent.logs("disconnecting").size(), 1u);
}

// Connect period 1 s (so redials come every 0.8 to 1.2 s), heartbeat 5 s.
std::vector<std::string> agent_flags(const std::string& transport) {
  std::vector<std::string> extra = {"-ticker-heartbeat=5s"};
  if (transport == "quic") extra.push_back("-protocol=quic-v1");
  return extra;
}

// A heartbeat that says connected, from entry `from` on; its index in *at.
std::optional<std::string> wait_connected(Agent& agent, std::size_t from, std::size_t* at) {
  return agent.process().wait_line(Process::Stream::err, [](const std::string& l) { return is_running(l, "true"); },
                                  from, 30s, at);
}

// The entry of a lost connection after entry `after`, and when it came.
struct Loss {
  std::optional<std::string> line;
  std::size_t at = 0;
  Clock::time_point seen;
};
Loss wait_for_loss(Agent& agent, std::size_t after) {
  Loss l;
  l.line = agent.wait_log("user was disconnected", after + 1, 20s, &l.at);
  l.seen = Clock::now();
  return l;
}

// The entry of the loss: seen by its own signal, not by the idle timeout
// (whichever side's).
void check_loss(const std::string& lost, Clock::duration seen_after_kill) {
  EXPECT_EQ(json_raw(lost, "connected"), "false");
  EXPECT_THAT(json_string(lost, "reason").value_or(""), ::testing::Not(::testing::HasSubstr("idle timeout")));
  // For the record: what ended the connection, and when the agent saw it.
  ::testing::Test::RecordProperty("loss_reason", json_string(lost, "reason").value_or(""));
  ::testing::Test::RecordProperty(
      "loss_seen_after_kill_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(seen_after_kill).count()));
}

// The entries between the loss (lost_at) and the new authorization
// (back_at).
void check_outage(const std::vector<std::string>& logs, std::size_t lost_at, std::size_t back_at, const Outage& o) {
  // Honest throughout: every beat between the loss and the new
  // authorization says false, and a later one says true again.
  std::size_t beats_in_outage = 0;
  for (std::size_t i = lost_at + 1; i < back_at; ++i) {
    if (json_string(logs[i], "msg") != std::optional<std::string>("running")) continue;
    ++beats_in_outage;
    EXPECT_EQ(json_raw(logs[i], "connected"), "false") << logs[i];
  }
  if (o.kill_after >= 20 && o.down > 0) {
    EXPECT_GE(beats_in_outage, 1u);
  }
  // While the server was down the attempts failed, each saying when the
  // next one comes: one connect period, ± 20 % once start-up is over.
  std::size_t failed = 0;
  for (std::size_t i = lost_at + 1; i < back_at; ++i) {
    const std::string msg = json_string(logs[i], "msg").value_or("");
    const std::string prefix = "failed to connect, retry in ";
    if (!msg.starts_with(prefix)) continue;
    ++failed;
    const auto delay = seconds_of(msg.substr(prefix.size()));
    EXPECT_GE(delay, 0.8) << msg;
    EXPECT_LE(delay, 1.2) << msg;
  }
  if (o.down > 0) {
    EXPECT_GE(failed, 1u);
  }
}

TEST_P(RecoveryE2E, KilledServerRestartedOnItsPortIsAuthorizedAgain) {
  const auto [server, transport, kill_after, down] = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  TestNetOptions opts{.transport = transport, .server = server, .identity = dir.path + "/server.key"};
  auto net = std::make_unique<TestNet>(opts);
  ASSERT_TRUE(net->ok());
  const std::string addr = net->addr();
  opts.port = port_of(addr);
  ASSERT_NE(opts.port, 0) << addr;

  Agent agent(Agent::args("abc", addr, agent_flags(transport)));
  std::size_t at = 0;
  ASSERT_TRUE(wait_connected(agent, 0, &at)) << ::testing::PrintToString(agent.logs());
  std::this_thread::sleep_for(std::chrono::seconds(kill_after));

  net->process().signal(SIGKILL);
  ASSERT_TRUE(net->process().wait());
  const auto killed = Clock::now();
  // Over TCP the kernel ends the connection at once. A killed QUIC peer
  // sends nothing more: its closed port refuses the agent's next ping (one
  // every 5 s on a quiet connection) and the retransmission, and a new
  // process on the port answers the ping with a stateless reset. Either is
  // seen well inside the 30 s idle timeout, which this bound leaves out.
  Loss lost;
  if (down > 0) {
    lost = wait_for_loss(agent, at);
    ASSERT_TRUE(lost.line) << ::testing::PrintToString(agent.logs());
    // Down for longer than a heartbeat period: one beat falls in the
    // outage once the agent is past start-up.
    std::this_thread::sleep_for(std::chrono::seconds(down));
  }
  net = std::make_unique<TestNet>(opts);
  ASSERT_TRUE(net->ok());
  ASSERT_EQ(net->addr(), addr) << "same port, same identity";
  const auto restarted = Clock::now();
  if (down == 0) {
    lost = wait_for_loss(agent, at);
    ASSERT_TRUE(lost.line) << ::testing::PrintToString(agent.logs());
  }
  check_loss(*lost.line, lost.seen - killed);

  std::size_t back_at = 0;
  ASSERT_TRUE(wait_connected(agent, lost.at + 1, &back_at)) << ::testing::PrintToString(agent.logs());
  // One period plus its jitter, plus one attempt's time limit (an attempt
  // may have begun just before the server was back) and room for a loaded
  // machine; with the server back at once, the loss itself may come up to
  // one ping period (5 s) after the restart.
  EXPECT_LT(Clock::now() - restarted, 1200ms + 2s + 3s + (down == 0 ? 5s : 0s));

  check_outage(agent.logs(), lost.at, back_at, GetParam());
  auto beat = agent.wait_log("running", back_at + 1);
  ASSERT_TRUE(beat);
  EXPECT_EQ(json_raw(*beat, "connected"), "true");
  EXPECT_EQ(agent.logs("user was disconnected").size(), 1u) << "one entry per loss";
  EXPECT_EQ(net->events("connected").size(), 1u) << "one connection to the restarted server";
  stop_agent(agent);
}

// Two servers: losing one keeps the agent connected through the other, and
// the lost one is dialled until it is back.
TEST(RecoveryE2E2, LosingOneOfTwoServersKeepsTheAgentConnected) {
  ::signal(SIGPIPE, SIG_IGN);
  TestNet stays;
  ASSERT_TRUE(stays.ok());
  TestNet drops;
  ASSERT_TRUE(drops.ok());
  Agent agent(Agent::args("abc", stays.addr() + "," + drops.addr(), {"-ticker-heartbeat=5s"}));
  ASSERT_TRUE(stays.wait_event("answered"));
  ASSERT_TRUE(drops.wait_event("answered"));
  // Past start-up: two authorizations, then the first heartbeat.
  std::size_t at = 0;
  for (int n = 0; n < 3; ++n) {
    ASSERT_TRUE(agent.wait_log("running", n == 0 ? 0 : at + 1, 30s, &at)) << ::testing::PrintToString(agent.logs());
  }

  ASSERT_TRUE(drops.command("hangup"));
  auto lost = agent.wait_log("user was disconnected", at + 1, 30s, &at);
  ASSERT_TRUE(lost) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(json_raw(*lost, "connected"), "true") << "the other server still holds";
  auto beat = agent.wait_log("running", at + 1);
  ASSERT_TRUE(beat);
  EXPECT_EQ(json_raw(*beat, "connected"), "true");
  // The dropped server gets the agent back by itself.
  std::size_t second = 0;
  ASSERT_TRUE(drops.wait_event("answered", 0, 30s, &second));
  ASSERT_TRUE(drops.wait_event("answered", second + 1)) << "redialled and authorized again";
  EXPECT_EQ(stays.events("connected").size(), 1u);

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
}

// A server that connects and never asks for the key: after twice the
// exchange's limit (20 s) the agent gives that connection up and dials
// again, rather than sitting on it unconnected for ever.
TEST(RecoveryE2E2, ServerThatNeverAsksIsDialledAfresh) {
  TestNet net({.auth = "none"});
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr()));
  auto gave_up = agent.wait_log("server did not authorize in time", 0, 60s);
  ASSERT_TRUE(gave_up) << ::testing::PrintToString(agent.logs());
  EXPECT_EQ(json_string(*gave_up, "peer"), net.peer_id());
  std::size_t at = 0;
  ASSERT_TRUE(net.wait_event("disconnected", 0, 30s, &at));
  EXPECT_TRUE(net.wait_event("connected", at + 1)) << "dialled again";
  EXPECT_THAT(agent.logs("running"), ::testing::IsEmpty());
  agent.process().signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0) << ::testing::PrintToString(agent.logs());
}

}  // namespace
}  // namespace peerexit::e2e
