#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "loopback_peer.hpp"
#include "runs.hpp"

namespace peerexit::e2e {

using namespace std::chrono_literals;

std::vector<std::string> agentArgs(const Options& o, const std::string& server, std::vector<std::string> extra) {
  auto args = Agent::args("abc", server, std::move(extra));
  if (!o.agent.empty()) args[0] = o.agent;
  return args;
}

void stopAgent(Agent& agent) {
  agent.interrupt();
  if (!agent.wait(10s)) agent.process().signal(SIGKILL);
}

Run overOwnPeer(const Options& o, Target& echo) {
  Run run;
  bench::LoopbackPeer peer;
  if (!peer.ok()) {
    std::fprintf(stderr, "own peer: cannot listen\n");
    return run;
  }
  Agent agent(agentArgs(o, peer.addr(), {}));
  if (!agent.waitLog("running") || !peer.waitAuthorized(30s)) {
    std::fprintf(stderr, "own peer: the agent did not come up or was not authorized\n");
    stopAgent(agent);
    return run;
  }
  run.up = true;
  run.rss.idle = rssKiB(agent.process().pid());
  peer.tunnel(echo.hostPort(), 1 << 20, 60s);  // warm-up
  run.tunnel = peer.tunnel(echo.hostPort(), o.bytes, 300s);
  run.parallel = peer.tunnels(echo.hostPort(), o.bytes, 16, 300s);
  run.latency = getLatency(o.gets, [&peer](const std::string& r) { return peer.request(r, 15s); }, nullptr);
  // In batches. The tunnels above are still open (the echo target never
  // closes and the server's half-close does not end a tunnel), and they
  // hold their places under the 128 proxy streams one server may keep.
  for (int left = o.tunnels; left > 0; left -= 32)
    run.rss.tunnels += peer.openTunnels(echo.hostPort(), std::min(left, 32), 30s);
  std::this_thread::sleep_for(200ms);  // let the target side settle
  run.rss.open = rssKiB(agent.process().pid());
  peer.closeTunnels();
  stopAgent(agent);
  return run;
}

}  // namespace peerexit::e2e
