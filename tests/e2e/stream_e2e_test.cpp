// The stream contract through the real agent, over TCP and QUIC: a tunnel
// carries every byte of a large answer and then the target's end (FIN),
// whether the server's side is still open or was ended right after the
// CONNECT head; bytes sent behind the head reach the target first; and
// streams the server resets end their work at once, so silent targets hold
// neither the agent's stream slots nor its descriptors.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dirent.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "support/base64.hpp"
#include "support/sha256.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kConnectReply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A loopback address of its own for port 443, so parallel runs and other
// tests do not collide.
std::string random_loopback() {
  std::random_device rd;
  return "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 249);
}

// The n-th MiB of the target's answer.
std::string mib(std::size_t n) {
  std::string s(1 << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + n * 7 + (i >> 9)) & 0xff);
  return s;
}

// What the process has open: one entry per descriptor.
std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      ssize_t n = ::readlink((dir + e->d_name).c_str(), target, sizeof target - 1);
      out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?"));
    }
    ::closedir(d);
  }
  return out;
}

class StreamE2E : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Loopback targets are what these tests talk to.
    ::setenv("PEEREXIT_ALLOW_PRIVATE_TARGETS", "1", 1);
    net_ = std::make_unique<TestNet>(TestNetOptions{.transport = GetParam()});
    ASSERT_TRUE(net_->ok());
    agent_ = std::make_unique<Agent>(Agent::args("abc", net_->addr(), {"-protocol=" + std::string(GetParam())}));
    ASSERT_TRUE(agent_->wait_log("running")) << ::testing::PrintToString(agent_->logs());
  }
  void TearDown() override {
    if (agent_) {
      agent_->interrupt();
      agent_->wait();
    }
  }

  // A command whose reply may take longer than the usual bound (a drain of
  // 64 MiB on a loaded machine); its ids are apart from TestNet's own.
  std::string command(std::string_view cmd, const std::string& fields, std::chrono::milliseconds limit = 120s) {
    const std::string id = std::to_string(next_id_++);
    std::string line = R"({"cmd":)" + json_quote(cmd) + R"(,"id":)" + id;
    if (!fields.empty()) line += "," + fields;
    net_->process().write_line(line + "}");
    auto reply = net_->process().wait_line(
        Process::Stream::out,
        [&](const std::string& l) {
          return json_raw(l, "reply").has_value() && json_raw(l, "id") == std::optional<std::string>(id);
        },
        0, limit);
    return check(cmd, reply);
  }
  std::string check(std::string_view cmd, const std::optional<std::string>& line) {
    EXPECT_TRUE(line) << cmd;
    if (!line) return {};
    EXPECT_FALSE(json_raw(*line, "error")) << *line;
    return *line;
  }
  // Opens a proxy stream and writes `bytes` on it; the stream's handle.
  std::string open_with(const std::string& bytes) {
    auto h = json_raw(command("open", ""), "stream").value_or("0");
    command("write", R"("stream":)" + h + R"(,"data":")" + base64(bytes) + "\"");
    return h;
  }

  std::unique_ptr<TestNet> net_;
  std::unique_ptr<Agent> agent_;
  int next_id_ = 1000000;
};

// 64 MiB from the target, which then closes: every byte reaches the
// server, followed by the end of the stream.
TEST_P(StreamE2E, ATunnelDeliversTheTargetsWholeAnswerAndItsEnd) {
  constexpr std::size_t kMiB = 64;
  const std::string v4 = random_loopback();
  Target target(v4, 443, [](TargetConn& c) {
    for (std::size_t i = 0; i < kMiB; ++i)
      if (!c.write(mib(i))) return;
  });
  ASSERT_TRUE(target.ok()) << "cannot listen on " << v4 << ":443";
  Sha256 want_sha;
  want_sha.update(kConnectReply);
  for (std::size_t i = 0; i < kMiB; ++i) want_sha.update(mib(i));
  const std::string want = want_sha.hex();
  for (bool half_closed : {false, true}) {
    SCOPED_TRACE(half_closed ? "server's side ended right after the head" : "server's side open");
    auto h = open_with("CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n");
    if (half_closed) command("closeWrite", R"("stream":)" + h);
    auto r = command("drain", R"("stream":)" + h + R"(,"timeoutMs":120000)");
    EXPECT_EQ(json_string(r, "closed"), "eof") << r;
    EXPECT_EQ(json_raw(r, "received"), std::to_string(kConnectReply.size() + (kMiB << 20))) << r;
    EXPECT_EQ(json_string(r, "sha256"), want);
    if (!half_closed) command("closeWrite", R"("stream":)" + h);
  }
  EXPECT_TRUE(agent_->logs("failed to dial the host").empty());
}

// Bytes that come in the same write as the CONNECT head are the first the
// target sees.
TEST_P(StreamE2E, BytesBehindTheConnectHeadReachTheTargetFirst) {
  const std::string v4 = random_loopback();
  Target target(v4, 443, [](TargetConn& c) {
    // The server ends its side after its bytes; the target is not told, so
    // it answers once they stop coming.
    std::string got = c.read_all(1000);
    c.write("got:" + got);
  });
  ASSERT_TRUE(target.ok()) << "cannot listen on " << v4 << ":443";
  auto h = open_with("CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\nearly bytes|");
  command("write", R"("stream":)" + h + R"(,"data":")" + base64("later bytes") + "\"");
  command("closeWrite", R"("stream":)" + h);
  auto r = command("read", R"("stream":)" + h + R"(,"all":true,"timeoutMs":30000)");
  EXPECT_EQ(json_string(r, "closed"), "eof") << r;
  EXPECT_EQ(unbase64(json_string(r, "data").value_or("")), kConnectReply + "got:early bytes|later bytes");
}

// Tunnels and plain requests to targets that accept and never answer,
// reset by the server: their target connections close at once, later
// streams are served (the stream slots came back), and the agent's
// descriptors return to their idle count.
TEST_P(StreamE2E, ResetStreamsEndTheirWorkAtOnce) {
  const std::string v4 = random_loopback();
  // Silent: reads until the agent closes the connection.
  auto silent = [](TargetConn& c) { c.read_all(600000); };
  Target tunnels(v4, 443, silent);
  ASSERT_TRUE(tunnels.ok()) << "cannot listen on " << v4 << ":443";
  Target plain(v4, 0, silent);
  ASSERT_TRUE(plain.ok());
  std::mutex mu;
  std::string head;
  Target answering(v4, 0, answer_once(kOk, &head, &mu));
  ASSERT_TRUE(answering.ok());

  // Idle is counted after one plain request was served and the first round
  // was reset: what the first of each sets up for good (resolver threads,
  // the stack-trace reader's files for the first error entry) is no leak.
  auto served = [&] {
    auto g = open_with("GET http://" + answering.host_port() + "/ HTTP/1.1\r\n\r\n");
    return unbase64(json_string(command("read", R"("stream":)" + g + R"(,"all":true,"timeoutMs":30000)"), "data").value_or(""));
  };
  ASSERT_EQ(served(), kOk);
  std::size_t idle = 0;
  // 200 of each in rounds of 50 + 50: each round alone fits the 128
  // streams a server may hold open; all four only if resets free them.
  constexpr int kRounds = 4, kEach = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> handles;
    for (int i = 0; i < kEach; ++i) {
      handles.push_back(open_with("CONNECT " + v4 + ":443 HTTP/1.1\r\n\r\n"));
      handles.push_back(open_with("GET http://" + plain.host_port() + "/ HTTP/1.1\r\n\r\n"));
    }
    // Every exchange reached its target before the resets.
    for (int i = 0; i < 3000 && (tunnels.accepted() < (round + 1) * kEach || plain.accepted() < (round + 1) * kEach);
         ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(tunnels.accepted(), (round + 1) * kEach);
    ASSERT_EQ(plain.accepted(), (round + 1) * kEach);
    for (auto& h : handles) command("reset", R"("stream":)" + h);
    // The agent closes each target connection: the handlers return.
    EXPECT_TRUE(tunnels.wait_handled((round + 1) * kEach));
    EXPECT_TRUE(plain.wait_handled((round + 1) * kEach));
    if (round == 0) idle = open_descriptors(agent_->process().pid()).size();
  }
  // Served again.
  EXPECT_EQ(served(), kOk);
  std::vector<std::string> now;
  for (int i = 0; i < 1000 && (now = open_descriptors(agent_->process().pid())).size() != idle; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(now.size(), idle) << ::testing::PrintToString(now);
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamE2E, ::testing::Values("tcp", "quic"));

}  // namespace
}  // namespace peerexit::e2e
