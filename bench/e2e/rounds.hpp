#pragma once
// The figures the goals are ratios of, measured in rounds. A round
// measures both sides of each ratio back to back, so a swing in the
// machine's speed mostly moves both; the median over the rounds then
// drops the rounds a swing caught between the two.
#include <optional>
#include <string>
#include <vector>

#include "runs.hpp"

namespace peerexit::e2e {

struct Relays {
  std::optional<double> one, sixteen;  // seconds
};

struct Round {
  Relays relay;
  Run own;
  Run go_tcp, go_quic;  // the agent only; not run without the go peer
};

// The median of what the rounds gave, with the least and the greatest.
struct Spread {
  double median = 0, least = 0, greatest = 0;
  int rounds = 0;
};

Spread spread(std::vector<double> v);
// "0.41 (0.35–0.47, 3 rounds)", "0.41 (1 round)", or "n/a" when no round
// gave a figure.
std::string show(const Spread& s, int decimals);
// Throughput of `a` over that of `b` (the inverse of their times).
std::optional<double> ratio(std::optional<double> a, std::optional<double> b);

// Each aim as the median over the rounds, with the mark it should reach.
// `rss` comes from an agent of its own (own_peer_rss).
void print_goals(const Options& o, const std::vector<Round>& rounds, const Rss& rss, bool go_ran);

}  // namespace peerexit::e2e
