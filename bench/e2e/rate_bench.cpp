// bench_rate: the household rate limit through the real agent.
//
//   bench_rate [--limit=10MB/s] [--mib=64]
//
// Prints, for 1 tunnel (64 MiB) and 8 and 16 tunnels (64 MiB between them), the
// achieved rate ÷ the limit and the time under the limit ÷ the time
// without one; then the agent's RSS while a target pushes as fast as it
// can through a limited tunnel (idle, peak and end). The server side is the
// local js test network; every target listens on loopback.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.hpp"
#include "support/json_line.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReply = 57;  // the agent's CONNECT reply

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Command ids apart from TestNet's own, never reused across agents: the
// replies are looked up among every line the peer wrote.
int next_id = 2'000'000;

struct Bench {
  TestNet& net;

  // Opens `n` tunnels to `target` and drains them all at once: the seconds
  // until the last ended, and the bytes received.
  std::pair<double, std::size_t> drain_all(const std::string& target, int n) {
    // From the first CONNECT: the target starts pushing at once, and the
    // server peer takes in what comes before its drain begins.
    const auto t0 = Clock::now();
    // Each drain starts right behind its CONNECT: the js peer holds at
    // most 4 MiB unread on a stream before it gives up on it.
    std::vector<int> ids;
    for (int i = 0; i < n; ++i) {
      auto h = json_raw(call("open", ""), "stream").value_or("0");
      call("write", R"("stream":)" + h + R"(,"data":")" + base64("CONNECT " + target + " HTTP/1.1\r\n\r\n") + "\"");
      ids.push_back(next_id++);
      net.process().write_line(R"({"cmd":"drain","id":)" + std::to_string(ids.back()) + R"(,"stream":)" + h +
                              R"(,"timeoutMs":600000})");
    }
    std::size_t total = 0;
    for (int id : ids) {
      auto line = wait(id, 620s);
      const auto got = std::stoull(json_raw(line, "received").value_or("0"));
      if (got <= kReply) std::fprintf(stderr, "a tunnel brought nothing: %s\n", line.c_str());
      total += got;
    }
    const std::size_t replies = kReply * static_cast<std::size_t>(n);
    if (total < replies) std::fprintf(stderr, "tunnels failed: %zu bytes in all\n", total);
    return {std::chrono::duration<double>(Clock::now() - t0).count(), total < replies ? 0 : total - replies};
  }

  std::string call(const std::string& cmd, const std::string& fields) {
    const int id = next_id++;
    std::string line = R"({"cmd":")" + cmd + R"(","id":)" + std::to_string(id);
    if (!fields.empty()) line += "," + fields;
    net.process().write_line(line + "}");
    return wait(id, 60s);
  }
  std::string wait(int id, std::chrono::milliseconds limit) {
    const std::string want = std::to_string(id);
    return net.process()
        .wait_line(
            Process::Stream::out,
            [&](const std::string& l) { return json_raw(l, "reply") && json_raw(l, "id") == std::optional(want); }, 0,
            limit)
        .value_or("");
  }
};

// A loopback address of its own per target: CONNECT goes to port 443 only.
std::string next_loopback() {
  static std::random_device rd;
  static const unsigned net = 1 + rd() % 250;
  static unsigned host = 2 + rd() % 200;
  return "127.0." + std::to_string(net) + "." + std::to_string(host++);
}

// A target that writes `bytes` as fast as the connection takes them.
Target pusher(std::size_t bytes) {
  return Target(next_loopback(), 443, [bytes](TargetConn& c) {
    const std::string chunk(1 << 20, 'z');
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size())
      if (!c.write(std::string_view(chunk).substr(0, std::min(chunk.size(), bytes - sent)))) return;
  });
}

struct Agents {
  std::unique_ptr<Agent> agent;
  Agents(TestNet& net, const std::string& limit) {
    std::vector<std::string> env{Agent::kAllowPrivateTargets};
    env.push_back(limit.empty() ? "PEEREXIT_RATE_LIMIT" : "PEEREXIT_RATE_LIMIT=" + limit);
    agent = std::make_unique<Agent>(Agent::args("abc", net.addr()), env);
    if (!agent->wait_log("running")) std::fprintf(stderr, "the agent did not start\n");
  }
  ~Agents() {
    agent->interrupt();
    agent->wait();
  }
};

// RSS while a target pushes at full speed into a limited tunnel: the
// agent reads no faster than the limit, so the rest waits in the target's
// socket and the peers' windows, not in the agent.
void rss_under_overload(TestNet& net, const std::string& limit, std::size_t total) {
  Agents a(net, limit);
  Bench b{net};
  const pid_t pid = a.agent->process().pid();
  const long idle = rss_kib(pid);
  std::atomic<bool> done{false};
  long peak = idle;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, rss_kib(pid));
      std::this_thread::sleep_for(100ms);
    }
  });
  auto t = pusher(total);
  auto [secs, bytes] = b.drain_all(t.host_port(), 1);
  done = true;
  sampler.join();
  std::printf("RSS under overload (%zu MiB pushed at full speed, %.1f s at the limit): idle %ld KiB, peak %ld KiB, "
              "end %ld KiB\n",
              bytes >> 20, secs, idle, peak, rss_kib(pid));
}

int run(int argc, char** argv) {
  std::string limit = "10MB/s";
  double limit_bps = 10e6;
  std::size_t mib = 64;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--limit=", 0) == 0) limit = a.substr(8);
    if (a.rfind("--mib=", 0) == 0) mib = std::stoul(a.substr(6));
  }
  if (limit != "10MB/s") {
    std::fprintf(stderr, "--limit other than 10MB/s: give the rate in bytes/s as the second figure yourself\n");
  }
  TestNet net(TestNetOptions{});
  if (!net.ok()) return 1;
  const std::size_t total = mib << 20;

  struct Row {
    int tunnels;
    double unlimited = 0, limited = 0;
    std::size_t bytes = 0;
  };
  std::vector<Row> rows{{1}, {8}, {16}};
  for (bool limited : {false, true}) {
    Agents a(net, limited ? limit : "");
    Bench b{net};
    for (auto& r : rows) {
      auto t = pusher(total / static_cast<std::size_t>(r.tunnels));
      auto [secs, bytes] = b.drain_all(t.host_port(), r.tunnels);
      (limited ? r.limited : r.unlimited) = secs;
      if (bytes != total) std::fprintf(stderr, "%d tunnels brought %zu bytes, not %zu\n", r.tunnels, bytes, total);
      if (limited) r.bytes = bytes;
    }
  }
  std::printf("rate limit %s, %zu MiB per run, js server peer over TCP\n", limit.c_str(), mib);
  std::printf("%8s %12s %12s %14s %18s\n", "tunnels", "unlimited s", "limited s", "rate ÷ limit", "limited ÷ unlimited");
  for (auto& r : rows) {
    const double rate = static_cast<double>(r.bytes) / r.limited;
    std::printf("%8d %12.2f %12.2f %14.3f %18.1f\n", r.tunnels, r.unlimited, r.limited, rate / limit_bps,
                r.limited / r.unlimited);
  }

  rss_under_overload(net, limit, total);
  return 0;
}

}  // namespace
}  // namespace peerexit::e2e

int main(int argc, char** argv) { return peerexit::e2e::run(argc, argv); }
