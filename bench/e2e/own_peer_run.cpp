#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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

// Our own server peer with the agent dialing it; `up` once the agent runs
// and is authorized. The agent is stopped when this goes.
struct AgentOnOwnPeer {
  bench::LoopbackPeer peer;
  std::unique_ptr<Agent> agent;
  bool up = false;

  explicit AgentOnOwnPeer(const Options& o) {
    if (!peer.ok()) {
      std::fprintf(stderr, "own peer: cannot listen\n");
      return;
    }
    agent = std::make_unique<Agent>(agent_args(o, peer.addr(), {}));
    up = agent->wait_log("running") && peer.wait_authorized(30s);
    if (!up) std::fprintf(stderr, "own peer: the agent did not come up or was not authorized\n");
  }
  ~AgentOnOwnPeer() {
    if (agent) stop_agent(*agent);
  }
};

}  // namespace

Run over_own_peer(const Options& o, Target& echo) {
  Run run;
  AgentOnOwnPeer a(o);
  if (!a.up) return run;
  run.up = true;
  a.peer.tunnel(echo.host_port(), 1 << 20, 60s);  // warm-up
  run.tunnel = a.peer.tunnel(echo.host_port(), o.bytes, 300s);
  run.parallel = a.peer.tunnels(echo.host_port(), o.bytes, 16, 300s);
  run.latency = get_latency(o.gets, [&a](const std::string& r) { return a.peer.request(r, 15s); }, nullptr);
  return run;
}

// An agent of its own: after bulk traffic the figure with open tunnels
// would show the allocator's high-water mark from the big copies rather
// than what the open tunnels hold.
Rss own_peer_rss(const Options& o, Target& echo) {
  Rss rss;
  AgentOnOwnPeer a(o);
  if (!a.up) return rss;
  rss.idle = rss_kib(a.agent->process().pid());
  // In batches: an agent admits only so many streams still negotiating at
  // once. The echo target never closes, so the tunnels stay open.
  for (int left = o.tunnels; left > 0; left -= 32)
    rss.tunnels += a.peer.open_tunnels(echo.host_port(), std::min(left, 32), 30s);
  std::this_thread::sleep_for(200ms);  // let the target side settle
  rss.open = rss_kib(a.agent->process().pid());
  a.peer.close_tunnels();
  return rss;
}

}  // namespace peerexit::e2e
