#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "loopback_peer.hpp"
#include "runs.hpp"

namespace peerexit::e2e {

using namespace std::chrono_literals;

std::vector<std::string> agent_args(const Options& o, const std::string& server, std::vector<std::string> extra) {
  auto args = Agent::args("abc", server, std::move(extra));
  if (!o.agent.empty()) args[0] = o.agent;
  return args;
}

void stop_agent(Agent& agent) {
  agent.interrupt();
  if (!agent.wait(10s)) agent.process().signal(SIGKILL);
}

namespace {

// The agent dialing `peer`, up and authorized; false (the agent stopped)
// when it did not get there.
bool start_against(Agent& agent, bench::LoopbackPeer& peer) {
  if (agent.wait_log("running") && peer.wait_authorized(30s)) return true;
  std::fprintf(stderr, "own peer: the agent did not come up or was not authorized\n");
  stop_agent(agent);
  return false;
}

}  // namespace

Run over_own_peer(const Options& o, Target& echo) {
  Run run;
  bench::LoopbackPeer peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "own peer: cannot listen\n");
    return run;
  }
  Agent agent(agent_args(o, peer.addr(), {}));
  if (!start_against(agent, peer)) return run;
  run.up = true;
  peer.tunnel(echo.host_port(), 1 << 20, 60s);  // warm-up
  run.tunnel = peer.tunnel(echo.host_port(), o.bytes, 300s);
  run.parallel = peer.tunnels(echo.host_port(), o.bytes, 16, 300s);
  run.latency = get_latency(o.gets, [&peer](const std::string& r) { return peer.request(r, 15s); }, nullptr);
  stop_agent(agent);
  return run;
}

// An agent of its own: after bulk traffic the figure with open tunnels
// would show the allocator's high-water mark from the big copies rather
// than what the open tunnels hold.
Rss own_peer_rss(const Options& o, Target& echo) {
  Rss rss;
  bench::LoopbackPeer peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "own peer: cannot listen\n");
    return rss;
  }
  Agent agent(agent_args(o, peer.addr(), {}));
  if (!start_against(agent, peer)) return rss;
  rss.idle = rss_kib(agent.process().pid());
  // In batches: an agent admits only so many streams still negotiating at
  // once. The echo target never closes, so the tunnels stay open.
  for (int left = o.tunnels; left > 0; left -= 32)
    rss.tunnels += peer.open_tunnels(echo.host_port(), std::min(left, 32), 30s);
  std::this_thread::sleep_for(200ms);  // let the target side settle
  rss.open = rss_kib(agent.process().pid());
  peer.close_tunnels();
  stop_agent(agent);
  return rss;
}

}  // namespace peerexit::e2e
