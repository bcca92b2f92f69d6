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
};

std::vector<std::string> agent_args(const Options& o, const std::string& server, std::vector<std::string> extra);
void stop_agent(Agent& agent);

// The test network's server peer (`server`: js or go) over `transport`,
// the agent (or `binary` in its place) dialing it. The go peer adds 16
// tunnels side by side; RSS with open tunnels when `measure_rss`.
Run over_agent(const Options& o, const std::string& transport, Target& echo, bool measure_rss,
              const std::string& server = "js", const std::string& binary = "");

// A server peer of our own over TCP (bench::LoopbackPeer): one tunnel, 16
// side by side, plain GETs without a command round trip, and RSS idle and
// with o.tunnels tunnels open.
Run over_own_peer(const Options& o, Target& echo);

}  // namespace peerexit::e2e
