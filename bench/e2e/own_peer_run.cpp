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

Run over_own_peer(const Options& o, Target& echo) {
  Run run;
  bench::LoopbackPeer peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "own peer: cannot listen\n");
    return run;
  }
  Agent agent(agent_args(o, peer.addr(), {}));
  if (!agent.wait_log("running") || !peer.wait_authorized(30s)) {
    std::fprintf(stderr, "own peer: the agent did not come up or was not authorized\n");
    stop_agent(agent);
    return run;
  }
  run.up = true;
  run.rss.idle = rss_kib(agent.process().pid());
  peer.tunnel(echo.host_port(), 1 << 20, 60s);  // warm-up
  run.tunnel = peer.tunnel(echo.host_port(), o.bytes, 300s);
  run.parallel = peer.tunnels(echo.host_port(), o.bytes, 16, 300s);
  run.latency = get_latency(o.gets, [&peer](const std::string& r) { return peer.request(r, 15s); }, nullptr);
  // In batches. The tunnels above are still open (the echo target never
  // closes and the server's half-close does not end a tunnel), and they
  // hold their places under the 128 proxy streams one server may keep.
  for (int left = o.tunnels; left > 0; left -= 32)
    run.rss.tunnels += peer.open_tunnels(echo.host_port(), std::min(left, 32), 30s);
  std::this_thread::sleep_for(200ms);  // let the target side settle
  run.rss.open = rss_kib(agent.process().pid());
  peer.close_tunnels();
  stop_agent(agent);
  return run;
}

}  // namespace peerexit::e2e
