#pragma once
// One run of the real agent against one kind of server peer: tunnels,
// plain GETs and memory, as bench_tunnel reports them.
#include <string>
#include <vector>

#include "measure.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {

struct Options {
  std::string agent;  // the binary; "" for the one built here
  long bytes = 256L << 20;
  int gets = 200;
  int tunnels = 128;
  int repeat = 3;  // rounds of the figures the goals are ratios of
};

// What a run against the test network measures: the bulk tunnels always,
// then plain GETs, then RSS with open tunnels.
enum class Scope { bulk, bulk_and_gets, everything };

std::vector<std::string> agent_args(const Options& o, const std::string& server, std::vector<std::string> extra);
void stop_agent(Agent& agent);

// The test network's server peer (`server`: js or go) over `transport`,
// the agent (or `binary` in its place) dialing it. The go peer adds 16
// tunnels side by side.
Run over_agent(const Options& o, const std::string& transport, Target& echo, Scope scope,
              const std::string& server = "js", const std::string& binary = "");

// A server peer of our own over TCP (bench::LoopbackPeer): one tunnel, 16
// side by side, and plain GETs without a command round trip.
Run over_own_peer(const Options& o, Target& echo);

// The agent's RSS against our own peer, idle and with o.tunnels tunnels
// open, in an agent that has carried no bulk traffic.
Rss own_peer_rss(const Options& o, Target& echo);

}  // namespace peerexit::e2e
