// The household data budget through the real agent (under a rate limit
// too high to matter): a tunnel spends it, new proxy streams are then
// refused at once while the open tunnel runs on, the next period (a clock
// moved on through the test hook) serves again, the count survives a
// restart in the state directory, and the heartbeat shows both limits.
// And what start-up makes of values past the bounds, of what it finds in
// the state directory, and of a clock set back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "support/base64.hpp"
#include "support/json_line.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kConnectReply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Loopback addresses of their own for port 443 (CONNECT's only port), so
// parallel runs and other tests do not collide: 127.0.X.Y, Y+1, Y+2.
std::vector<std::string> random_loopbacks() {
  std::random_device rd;
  const std::string net = "127.0." + std::to_string(1 + rd() % 250) + ".";
  const unsigned host = 2 + rd() % 240;
  return {net + std::to_string(host), net + std::to_string(host + 1), net + std::to_string(host + 2)};
}

class HouseholdE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peerexit-household-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clock_ = dir_ + "/clock";
    set_clock(0);
    net_ = std::make_unique<TestNet>(TestNetOptions{});
    ASSERT_TRUE(net_->ok());
    start();
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }
  void start() {
    agent_ = std::make_unique<Agent>(Agent::args("abc", net_->addr(), {"-ticker-heartbeat=5s"}),
                                     std::vector<std::string>{Agent::kAllowPrivateTargets,
                                                              "PEEREXIT_DATA_BUDGET=4MiB/day",
                                                              // High enough not to slow the test down.
                                                              "PEEREXIT_RATE_LIMIT=1GB/s",
                                                              "PEEREXIT_STATE_DIR=" + dir_,
                                                              "PEEREXIT_TEST_BUDGET_CLOCK=" + clock_});
    ASSERT_TRUE(agent_->wait_log("running")) << ::testing::PrintToString(agent_->logs());
  }
  void stop() {
    if (!agent_) return;
    agent_->interrupt();
    agent_->wait();
    agent_.reset();
  }
  // The budget's clock, `days` ahead of the real one.
  void set_clock(int days) { std::ofstream(clock_) << days * 86400 << "\n"; }

  std::string command(std::string_view cmd, const std::string& fields) {
    auto reply = net_->command(cmd, fields, 120s);
    EXPECT_TRUE(reply) << cmd;
    return reply.value_or("");
  }
  std::string open_with(const std::string& bytes) {
    auto h = json_raw(command("open", ""), "stream").value_or("0");
    command("write", R"("stream":)" + h + R"(,"data":")" + base64(bytes) + "\"");
    return h;
  }
  // A CONNECT to `host_port` on a new stream: how it ended ("limit" once the
  // reply is in, "reset", or the error of a refused stream) and what came.
  std::pair<std::string, std::string> try_connect(const std::string& host_port) {
    auto r = command("proxy", R"("request":")" + base64("CONNECT " + host_port + " HTTP/1.1\r\n\r\n") +
                                  R"(","readAll":true,"limit":)" + std::to_string(kConnectReply.size()) +
                                  R"(,"timeoutMs":30000)");
    // A stream reset before the request is out fails the write instead.
    if (auto err = json_string(r, "error")) return {"error: " + *err, ""};
    return {json_string(r, "closed").value_or(""), unbase64(json_string(r, "response").value_or(""))};
  }

  void expect_refused(const std::string& host_port) {
    for (int i = 0; i < 3; ++i) {
      auto [closed, data] = try_connect(host_port);
      EXPECT_TRUE(closed == "reset" || closed.starts_with("error: ")) << closed;
      EXPECT_EQ(data, "");
    }
  }

  // The heartbeat shows what is left: a new day, nothing spent yet.
  void expect_fresh_day_beat() {
    auto beat = agent_->process().wait_line(Process::Stream::err, [](const std::string& l) {
      return json_string(l, "msg") == "running" && json_raw(l, "budgetLeft") == std::to_string(4 << 20);
    });
    ASSERT_TRUE(beat) << ::testing::PrintToString(agent_->logs());
    EXPECT_EQ(json_raw(*beat, "budgetSpent"), "false") << *beat;
    EXPECT_EQ(json_raw(*beat, "rateLimit"), "1000000000") << *beat;
    EXPECT_TRUE(json_raw(*beat, "rateToTargets") && json_raw(*beat, "rateFromTargets")) << *beat;
  }

  std::string dir_, clock_;
  std::unique_ptr<TestNet> net_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(HouseholdE2E, SpentBudgetRefusesNewStreamsUntilTheNextPeriod) {
  const auto ips = random_loopbacks();
  const std::string v4 = ips[0];
  // 5 MiB (over the budget), then a last MiB once the tunnel asks for it.
  Target big(v4, 443, [](TargetConn& c) {
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 5; ++i)
      if (!c.write(mib)) return;
    char go = 0;
    if (::recv(c.fd(), &go, 1, 0) != 1) return;
    c.write(mib);
  });
  ASSERT_TRUE(big.ok()) << "cannot listen on " << v4 << ":443";
  Target small(ips[1], 443, [](TargetConn& c) { c.read_all(60000); });
  ASSERT_TRUE(small.ok());

  auto tunnel = open_with("CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n");
  auto first = command("read", R"("stream":)" + tunnel + R"(,"all":true,"limit":)" +
                                   std::to_string(kConnectReply.size() + (5 << 20)) + R"(,"timeoutMs":60000)");
  ASSERT_EQ(json_string(first, "closed"), "limit") << first.substr(0, 200);

  // Spent: new streams are reset at once, whatever they ask for.
  expect_refused(small.host_port());
  // The open tunnel runs on.
  command("write", R"("stream":)" + tunnel + R"(,"data":")" + base64("!") + "\"");
  auto rest = command("drain", R"("stream":)" + tunnel + R"(,"timeoutMs":60000)");
  EXPECT_EQ(json_raw(rest, "received"), std::to_string(1 << 20)) << rest;
  EXPECT_EQ(json_string(rest, "closed"), "eof") << rest;

  // The next day serves again.
  set_clock(1);
  auto [closed, data] = try_connect(small.host_port());
  EXPECT_EQ(closed, "limit");
  EXPECT_EQ(data, kConnectReply);
  // One entry per change of state, not one per refused stream.
  EXPECT_EQ(agent_->logs("data budget spent, refusing new proxy streams until the next period").size(), 1u);
  EXPECT_EQ(agent_->logs("data budget renewed, serving proxy streams").size(), 1u);

  // Today's count (one MiB more) survives a restart.
  Target one_mib(ips[2], 443, [](TargetConn& c) { c.write(std::string(1 << 20, 'y')); });
  ASSERT_TRUE(one_mib.ok());
  auto today = open_with("CONNECT " + one_mib.host_port() + " HTTP/1.1\r\n\r\n");
  auto got = command("drain", R"("stream":)" + today + R"(,"timeoutMs":60000)");
  EXPECT_EQ(json_raw(got, "received"), std::to_string(kConnectReply.size() + (1 << 20))) << got;
  stop();
  start();
  auto budget = agent_->wait_log("data budget");
  ASSERT_TRUE(budget);
  const auto left = std::stoll(json_raw(*budget, "left").value_or("-1"));
  EXPECT_EQ(left, 3 << 20) << *budget;
  set_clock(2);
  EXPECT_EQ(try_connect(small.host_port()).first, "limit");

  expect_fresh_day_beat();
}

// Start-up with the limits' values and the state directory, without a
// server to reach: what the agent makes of them before it connects.
class HouseholdStart : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peerexit-household-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::unique_ptr<Agent> start(std::vector<std::string> env) {
    env.push_back(Agent::kAllowPrivateTargets);
    return std::make_unique<Agent>(Agent::args("abc", closed_.addr(kNobodyPeerId)), env);
  }
  // SIGTERM ends it in an orderly way, whatever it was doing.
  static void expect_ends(Agent& agent) {
    agent.process().signal(SIGTERM);
    EXPECT_EQ(agent.wait(20s), 0) << ::testing::PrintToString(agent.logs());
  }
  static std::string text_of(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The state file of a day period kept `days` from today (local time).
  static std::string state_text(int days, std::uint64_t used) {
    const std::time_t t = std::time(nullptr) + days * 86400;
    std::tm tm{};
    localtime_r(&t, &tm);
    char day[32];
    std::strftime(day, sizeof day, "day %Y-%m-%d", &tm);
    return "peerexit data budget 1\nperiod " + std::string(day) + "\nused " + std::to_string(used) + "\n";
  }

  ClosedPort closed_;
  std::string dir_;
};

// Values past the bounds, or too long for any number, are one fatal entry
// naming the variable and the value, and status 1: never an agent that
// runs with a limit it cannot keep.
TEST_F(HouseholdStart, ValuesPastTheBoundsAreFatal) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PEEREXIT_RATE_LIMIT", "1000000000TB/s"},
      {"PEEREXIT_RATE_LIMIT", "1" + std::string(400, '0') + "B/s"},
      {"PEEREXIT_DATA_BUDGET", "1000001TB/month"},
      {"PEEREXIT_DATA_BUDGET", "99999999999999999999B/day"},
  };
  std::vector<std::unique_ptr<Agent>> agents;
  for (const auto& [var, value] : cases) agents.push_back(start({var + "=" + value}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [var, value] = cases[i];
    SCOPED_TRACE(var + "=" + value);
    auto& agent = *agents[i];
    const auto status = agent.wait(20s);
    if (!status) agent.process().signal(SIGKILL);
    EXPECT_EQ(status, 1);
    const auto logs = agent.logs();
    ASSERT_EQ(logs.size(), 1u) << ::testing::PrintToString(logs);
    EXPECT_EQ(json_string(logs[0], "level"), "fatal");
    const auto msg = json_string(logs[0], "msg").value_or("");
    EXPECT_NE(msg.find(var), std::string::npos) << msg;
    EXPECT_NE(msg.find("\"" + value + "\""), std::string::npos) << msg;
  }
}

// Whatever sits in the state directory, start-up goes through and SIGTERM
// ends the agent: a FIFO is not waited on, a link is not followed (to
// /dev/zero or to a file of someone else's, which stays as it was); what
// is not a state file is kept aside and said.
TEST_F(HouseholdStart, StateDirectoryContentsNeverHoldTheStart) {
  const std::string victim = dir_ + "/victim", state = dir_ + "/data-budget";
  const struct {
    const char* name;
    std::function<void()> plant;
    bool damaged;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }, true},
      {"link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", state.c_str()), 0); }, true},
      {"link to a file", [&] { ASSERT_EQ(::symlink(victim.c_str(), state.c_str()), 0); }, true},
      {"link at the new file", [&] { ASSERT_EQ(::symlink(victim.c_str(), (state + ".new").c_str()), 0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(e.path());
    std::ofstream(victim) << state_text(0, 5);
    c.plant();
    auto agent = start({"PEEREXIT_DATA_BUDGET=1GB/day", "PEEREXIT_STATE_DIR=" + dir_});
    ASSERT_TRUE(agent->wait_log("data budget", 0, 20s)) << ::testing::PrintToString(agent->logs());
    EXPECT_EQ(agent->logs("data budget state file damaged, kept aside and counting afresh").size(),
              c.damaged ? 1u : 0u);
    expect_ends(*agent);
    EXPECT_EQ(text_of(victim), state_text(0, 5));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(state)));
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(state + ".damaged")), c.damaged);
  }
}

// A start with the clock 40 days behind (a box without a real-time clock,
// before time sync) keeps today's spent budget as it is; so does the next
// start with the clock right: no fresh budget from a wrong clock.
TEST_F(HouseholdStart, ClockBehindKeepsTheCount) {
  const std::string state = dir_ + "/data-budget", clock = dir_ + "/clock";
  std::ofstream(state) << state_text(0, 4 << 20);
  const std::vector<std::string> env = {"PEEREXIT_DATA_BUDGET=4MiB/day", "PEEREXIT_STATE_DIR=" + dir_,
                                        "PEEREXIT_TEST_BUDGET_CLOCK=" + clock};
  for (int days : {-40, 0}) {
    SCOPED_TRACE(days);
    std::ofstream(clock) << days * 86400 << "\n";
    auto agent = start(env);
    auto budget = agent->wait_log("data budget", 0, 20s);
    ASSERT_TRUE(budget) << ::testing::PrintToString(agent->logs());
    EXPECT_EQ(json_raw(*budget, "left"), "0") << *budget;
    EXPECT_TRUE(agent->wait_log("data budget spent, refusing new proxy streams until the next period", 0, 20s));
    EXPECT_EQ(agent->logs("data budget count is of a later period than the clock shows, kept until the clock passes it")
                  .size(),
              days < 0 ? 1u : 0u);
    expect_ends(*agent);
    EXPECT_EQ(text_of(state), state_text(0, 4 << 20));
  }
}

}  // namespace
}  // namespace peerexit::e2e
