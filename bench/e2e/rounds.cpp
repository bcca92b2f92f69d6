/*
 * Folds the rounds' figures into medians and prints them beside their marks. print_goals gives
 * over_rounds one pick per figure; the values found go through spread, then show makes the text
 * and line lays it out. A missing value travels as nullopt and simply lowers the round count, down
 * to "n/a" when none is left. The marks are only printed text: no figure is compared with them
 * here.
 */
#include "rounds.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace peerexit::e2e {
namespace {

using Pick = std::function<std::optional<double>(const Round&)>;

// One figure from each round that gave one.
Spread over_rounds(const std::vector<Round>& rounds, const Pick& pick) {
  std::vector<double> v;
  for (const auto& r : rounds)
    if (auto x = pick(r)) v.push_back(*x);
  return spread(std::move(v));
}

// Keeps the latency fields of a run that never came up out of the median, where they would count
// as a real figure.
std::optional<double> if_up(const Run& run, double value) {
  if (!run.up) return std::nullopt;
  return value;
}

void line(const std::string& name, const char* mark, const std::string& value) {
  std::printf("  %-52s %-9s %s\n", name.c_str(), mark, value.c_str());
}

}  // namespace

Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  // These iterators point into v, so both values and the size are read before v is moved into
  // median.
  const auto [least, greatest] = std::minmax_element(v.begin(), v.end());
  s.least = *least;
  s.greatest = *greatest;
  s.rounds = static_cast<int>(v.size());
  s.median = median(std::move(v));
  return s;
}

std::string show(const Spread& s, int decimals) {
  if (s.rounds == 0) return "n/a";
  char buf[96];
  if (s.rounds == 1)
    std::snprintf(buf, sizeof buf, "%.*f (1 round)", decimals, s.median);
  else
    std::snprintf(buf, sizeof buf, "%.*f (%.*f\u2013%.*f, %d rounds)", decimals, s.median, decimals, s.least, decimals,
                  s.greatest, s.rounds);
  return buf;
}

// The times are for equal bytes, so b / a is a's relative speed: a = 4 s against b = 3 s gives
// 0.75. A zero or negative a yields nullopt instead of a division.
std::optional<double> ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *a <= 0) return std::nullopt;
  return *b / *a;
}

void print_goals(const Options& o, const std::vector<Round>& rounds, const Rss& rss, bool go_ran) {
  std::printf("\ngoals, the median over %zu round%s (min\u2013max)\n", rounds.size(),
              rounds.size() == 1 ? "" : "s");
  auto ratios = [&](const Pick& pick) { return show(over_rounds(rounds, pick), 2); };
  line("own peer TCP, 1 tunnel / plain relay", ">= 0.60",
       ratios([](const Round& r) { return ratio(r.own.tunnel, r.relay.one); }));
  line("own peer TCP, 16 tunnels / plain relay, 16", ">= 0.60",
       ratios([](const Round& r) { return ratio(r.own.parallel, r.relay.sixteen); }));
  line("go peer QUIC / go peer TCP, 1 tunnel", ">= 0.50",
       go_ran ? ratios([](const Round& r) { return ratio(r.go_quic.tunnel, r.go_tcp.tunnel); }) : "n/a");
  line("go peer QUIC / go peer TCP, 16 tunnels", ">= 0.50",
       go_ran ? ratios([](const Round& r) { return ratio(r.go_quic.parallel, r.go_tcp.parallel); }) : "n/a");
  auto ms = [&](const Pick& pick) { return show(over_rounds(rounds, pick), 3); };
  // The subtraction happens within each round, so this is the median of the differences, not the
  // difference of two medians.
  line("own peer GET median less direct (ms)", "<= 0.150",
       ms([](const Round& r) { return if_up(r.own, (r.own.latency.agent - r.own.latency.direct) * 1e3); }));
  line("own peer GET median (ms)", "", ms([](const Round& r) { return if_up(r.own, r.own.latency.agent * 1e3); }));
  line("own peer GET p99 (ms)", "", ms([](const Round& r) { return if_up(r.own, r.own.latency.agent_p99 * 1e3); }));
  // Memory is measured once, not per round, and converted from KiB: 12288 prints as 12.0. line
  // prints at once, so buf can be reused.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(rss.idle) / 1024);
  line("RSS idle, connected (MiB)", "<= 12", buf);
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(rss.open) / 1024);
  line("RSS with " + std::to_string(rss.tunnels) + " of " + std::to_string(o.tunnels) + " tunnels open (MiB)", "<= 24",
       buf);
}

}  // namespace peerexit::e2e
