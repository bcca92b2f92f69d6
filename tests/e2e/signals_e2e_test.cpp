// SIGINT and SIGTERM end the agent at every stage, promptly and in order:
// "disconnecting" when it was connected, exit status 0.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <thread>
#include <tuple>

#include "support/base64.hpp"
#include "support/over_servers.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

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
  std::mt19937 rnd(std::random_device{}());
  const std::string ip = "127." + std::to_string(1 + rnd() % 250) + "." + std::to_string(rnd() % 250) + "." +
                         std::to_string(1 + rnd() % 250);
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

// A second signal while the agent is shutting down ends it at once, with
// that signal's default effect.
TEST(SignalsE2E2, SecondSignalDuringShutdown) {
  TestNet net;
  ASSERT_TRUE(net.ok());
  Agent agent(Agent::args("abc", net.addr()));
  ASSERT_TRUE(agent.wait_log("running")) << ::testing::PrintToString(agent.logs());
  agent.process().signal(SIGTERM);
  // "disconnecting" is written as the shutdown begins.
  ASSERT_TRUE(agent.wait_log("disconnecting", 0, 2s));
  agent.process().signal(SIGTERM);
  const auto status = agent.wait(2s);
  ASSERT_TRUE(status);
  // Had the orderly shutdown already finished, the status is 0.
  EXPECT_THAT(*status, ::testing::AnyOf(128 + SIGTERM, 0));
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
