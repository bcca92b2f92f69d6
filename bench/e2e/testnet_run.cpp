// Runs of the agent against the local test network's server peer, the js
// peer (tools/testnet) or the go-libp2p peer (tools/gopeer): it opens
// "/proxy/0.0.1" streams to the agent and pumps the bytes itself, so the
// figures are bounded by the server peer as much as by the agent.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_net.hpp"
#include "runs.hpp"
#include "support/json_line.hpp"

namespace peerexit::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One command to the test network with a bound of our own (large tunnels
// outlast the helper's default).
std::optional<std::string> command(TestNet& net, int id, const std::string& cmd, const std::string& fields,
                                   std::chrono::milliseconds limit) {
  net.process().write_line(R"({"cmd":")" + cmd + R"(","id":)" + std::to_string(id) + "," + fields + "}");
  const std::optional<std::string> want{std::to_string(id)};
  return net.process().wait_line(
      Process::Stream::out,
      [&](const std::string& l) { return json_raw(l, "reply").has_value() && json_raw(l, "id") == want; }, 0, limit);
}

// Ids of our own commands start high so they never meet the helper's.
int next_id() {
  static std::atomic<int> id{1 << 20};
  return id++;
}

// A CONNECT tunnel of `bytes` each way through the agent; seconds or nullopt.
std::optional<double> agent_tunnel(TestNet& net, const std::string& host_port, long bytes) {
  const std::string req = "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n";
  const long timeout_ms = 300000;
  const auto t0 = Clock::now();
  auto line = command(net, next_id(), "tunnel",
                      R"("request":")" + base64(req) + R"(","bytes":)" + std::to_string(bytes) +
                          R"(,"timeoutMs":)" + std::to_string(timeout_ms),
                      std::chrono::milliseconds(timeout_ms + 10000));
  const double s = seconds_since(t0);
  if (!line || json_raw(*line, "same") != std::optional<std::string>("true")) {
    std::fprintf(stderr, "tunnel failed: %s\n", line ? line->c_str() : "(no reply)");
    return std::nullopt;
  }
  return s;
}

std::optional<double> agent_get(TestNet& net, const std::string& request) {
  const auto t0 = Clock::now();
  // Our end closed too, so the js peer lets the stream go: it allows only
  // 64 of a protocol per connection.
  auto line = command(net, next_id(), "proxy",
                      R"("request":")" + base64(request) + R"(","closeWrite":true,"timeoutMs":10000)", 15s);
  const double s = seconds_since(t0);
  if (!line || json_string(*line, "closed") != std::optional<std::string>("eof") ||
      json_string(*line, "response").value_or("").empty()) {
    std::fprintf(stderr, "GET through the agent failed: %s\n", line ? line->c_str() : "(no reply)");
    return std::nullopt;
  }
  return s;
}

// The floor of any command: the round trip to node over its pipes.
std::optional<double> command_floor(TestNet& net) {
  const auto t0 = Clock::now();
  if (!command(net, next_id(), "connections", R"("x":0)", 10s)) {
    std::fprintf(stderr, "command round trip failed\n");
    return std::nullopt;
  }
  return seconds_since(t0);
}

// `n` CONNECT tunnels of `bytes` each way side by side through the agent;
// seconds until the last one is done, or nullopt if any failed.
std::optional<double> agent_tunnels(TestNet& net, const std::string& host_port, long bytes, int n) {
  const std::string req = "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n";
  const long timeout_ms = 300000;
  std::vector<int> ids;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    ids.push_back(next_id());
    net.process().write_line(R"({"cmd":"tunnel","id":)" + std::to_string(ids.back()) + R"(,"request":")" + base64(req) +
                            R"(","bytes":)" + std::to_string(bytes) + R"(,"timeoutMs":)" + std::to_string(timeout_ms) +
                            "}");
  }
  bool ok = true;
  for (int id : ids) {
    const std::optional<std::string> want{std::to_string(id)};
    auto line = net.process().wait_line(
        Process::Stream::out,
        [&](const std::string& l) { return json_raw(l, "reply").has_value() && json_raw(l, "id") == want; }, 0,
        std::chrono::milliseconds(timeout_ms + 10000));
    if (!line || json_raw(*line, "same") != std::optional<std::string>("true")) {
      std::fprintf(stderr, "parallel tunnel failed: %s\n", line ? line->c_str() : "(no reply)");
      ok = false;
    }
  }
  const double s = seconds_since(t0);
  if (!ok) return std::nullopt;
  return s;
}

// The agent's resident memory idle and with `count` CONNECT tunnels open
// to an echoing target (each carries a little data so both sides hold
// buffers, as live tunnels do).
Rss rss_with_tunnels(TestNet& net, Agent& agent, Target& target, int count) {
  Rss r;
  // The tunnels run before are closed on the server's side only: the agent
  // keeps each until its target ends or idles for the copy timeout (30 s),
  // and each still counts against the 128 proxy streams it takes from one
  // server. Our echo target ends only when the agent closes it.
  if (!target.wait_handled(target.accepted(), 45000))
    std::fprintf(stderr, "earlier tunnels still open: %d\n", target.accepted());
  r.idle = rss_kib(agent.process().pid());
  const std::string req = "CONNECT " + target.host_port() + " HTTP/1.1\r\n\r\n";
  const int before = target.accepted();
  std::vector<std::string> streams;
  const auto deadline = Clock::now() + 60s;
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    auto line = command(net, next_id(), "open", R"("protocol":"/proxy/0.0.1")", 10s);
    auto h = line ? json_raw(*line, "stream") : std::nullopt;
    if (!h) {
      // js-libp2p allows 64 outbound streams of a protocol per connection.
      std::fprintf(stderr, "tunnel %d not opened: %s\n", i + 1, line ? line->c_str() : "(no reply)");
      break;
    }
    streams.push_back(*h);
    command(net, next_id(), "write", R"("stream":)" + *h + R"(,"data":")" + base64(req + std::string(1024, 'x')) + "\"",
            10s);
    // In batches: an agent admits only so many streams still negotiating
    // at once, and go's lazy negotiation lets the server run ahead.
    if (streams.size() % 32 == 0) {
      const auto batch = std::min(deadline, Clock::now() + 10s);
      while (target.accepted() - before < static_cast<int>(streams.size()) && Clock::now() < batch)
        std::this_thread::sleep_for(20ms);
    }
  }
  while (target.accepted() - before < static_cast<int>(streams.size()) && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);  // let the echoed bytes land
  r.tunnels = target.accepted() - before;
  r.open = rss_kib(agent.process().pid());
  for (auto& h : streams) command(net, next_id(), "reset", R"("stream":)" + h, 10s);
  return r;
}

}  // namespace

Run over_agent(const Options& o, const std::string& transport, Target& echo, Scope scope,
              const std::string& server, const std::string& binary) {
  Run run;
  TestNetOptions net_opts;
  net_opts.transport = transport;
  net_opts.server = server;
  // go-libp2p's default limits admit about 64 proxy streams per agent.
  if (server == "go") net_opts.extra = {"--proxy-streams", std::to_string(2 * o.tunnels)};
  TestNet net(net_opts);
  if (!net.ok()) {
    std::fprintf(stderr, "%s: the test network did not start\n", transport.c_str());
    return run;
  }
  std::vector<std::string> extra;
  if (transport == "quic") extra.push_back("-protocol=quic-v1");
  auto args = agent_args(o, net.addr(), extra);
  if (!binary.empty()) args[0] = binary;
  Agent agent(args);
  if (!agent.wait_log("running")) {
    std::fprintf(stderr, "%s: the agent did not come up\n", transport.c_str());
    return run;
  }
  run.up = true;
  agent_tunnel(net, echo.host_port(), 1 << 20);  // warm-up
  run.tunnel = agent_tunnel(net, echo.host_port(), o.bytes);
  if (server == "go") run.parallel = agent_tunnels(net, echo.host_port(), o.bytes / 16, 16);
  if (scope != Scope::bulk)
    run.latency = get_latency(
        o.gets, [&net](const std::string& r) { return agent_get(net, r); }, [&net] { return command_floor(net); });
  if (scope == Scope::everything) run.rss = rss_with_tunnels(net, agent, echo, o.tunnels);
  stop_agent(agent);
  return run;
}

}  // namespace peerexit::e2e
