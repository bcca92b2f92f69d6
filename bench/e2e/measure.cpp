/*
 * Times small GET requests over different routes and turns samples into the figures of a benchmark
 * run. get_latency starts a target of its own and in each round measures a direct request, one
 * through the agent and, if wanted, a floor, then reduces the samples to medians and a 99th
 * percentile. The remaining helpers read a process's resident memory and format throughput.
 */
#include "measure.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "bench_net.hpp"
#include "support/targets.hpp"

namespace peerexit::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A plain GET straight to the target: connect, ask, read until it closes.
std::optional<double> direct_get(const Target& target, const std::string& request) {
  // Taken before the dial, so the TCP connect is part of the time.
  const auto t0 = Clock::now();
  int fd = dial("127.0.0.1", target.port(), 10);
  if (fd < 0) return std::nullopt;
  bool ok = write_all(fd, request.data(), request.size());
  char buf[4096];
  std::size_t got = 0;
  // Reads until the target closes, which is why the direct request carries Connection: close. If
  // the write failed, the loop is not entered.
  for (long n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  if (!ok || got == 0) {
    std::fprintf(stderr, "direct GET failed: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  return seconds_since(t0);
}

}  // namespace

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return v[v.size() / 2];
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 200 samples this is index 198, the second largest; with 100 or fewer it is the largest.
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // A line such as "VmRSS:  5120 kB" yields 5120, since atol skips the blanks and stops at the
  // unit. A process that is gone has no status file and gives -1.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string mibps(std::optional<double> s, long bytes) {
  if (!s || *s <= 0) return "failed";
  char b[32];
  // 67108864 bytes in 0.5 s are 64 MiB / 0.5, printed as "128.0". Zero seconds was turned away
  // above, so there is no division by zero.
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(bytes) / (1 << 20) / *s);
  return b;
}

Latency get_latency(int count, const std::function<std::optional<double>(const std::string&)>& via_agent,
                   const std::function<std::optional<double>()>& floor) {
  // The target's handler gets pointers to these two, so they are declared before it and destroyed
  // after it.
  std::mutex mu;
  std::string head;
  Target target("127.0.0.1", 0, answer_once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", &head, &mu));
  const std::string direct = "GET / HTTP/1.1\r\nHost: " + target.host_port() + "\r\nConnection: close\r\n\r\n";
  // A request to a proxy names the full URL in its first line; the direct one has just the path.
  const std::string proxied = "GET http://" + target.host_port() + "/ HTTP/1.1\r\nHost: " + target.host_port() + "\r\n\r\n";
  std::vector<double> d, a, f;
  Latency out;
  const auto deadline = Clock::now() + 120s;
  // The routes take turns within a round, so a change in machine load affects them alike. The
  // deadline is tested between rounds, so a started round is completed.
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    auto x = direct_get(target, direct);
    auto y = via_agent(proxied);
    // Without a floor function the sample is 0.0, which gives a median of 0 and adds no failures.
    auto z = floor ? floor() : std::optional<double>(0.0);
    if (x) d.push_back(*x);
    if (y) a.push_back(*y);
    if (z) f.push_back(*z);
    // Adds one per missing sample, up to three in a round. Failed samples are left out of the
    // medians.
    out.failed += !x + !y + !z;
  }
  out.direct = median(d);
  out.agent = median(a);
  out.agent_p99 = p99(a);
  out.floor = median(f);
  return out;
}

}  // namespace peerexit::e2e
