#pragma once
// What one benchmark run of the agent measures, and the timing helpers
// shared by the runs against each kind of server peer.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace peerexit::e2e {

struct Latency {
  double direct = 0, agent = 0, floor = 0;  // medians, seconds
  double agent_p99 = 0;
  int failed = 0;
};

struct Rss {
  long idle = -1, open = -1;  // KiB
  int tunnels = 0;
};

struct Run {
  std::optional<double> tunnel;
  std::optional<double> parallel;  // 16 tunnels, each 1/16 of the bytes
  Latency latency;
  Rss rss;
  bool up = false;
};

double median(std::vector<double> v);
double p99(std::vector<double> v);
long rss_kib(pid_t pid);
// MiB/s of `bytes` in `s` seconds, or "failed".
std::string mibps(std::optional<double> s, long bytes);

// `count` plain GETs straight to a target of our own and through the agent
// (`via_agent` sends one), one after the other; `floor`, when given,
// measures what the server side adds to each on its own.
Latency get_latency(int count, const std::function<std::optional<double>(const std::string&)>& via_agent,
                   const std::function<std::optional<double>()>& floor);

}  // namespace peerexit::e2e
