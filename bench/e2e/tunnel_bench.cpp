// bench_tunnel: what a tunnel through the real agent costs, side by side
// with a plain loopback relay.
//
//   bench_tunnel [--agent=PATH] [--bytes=N] [--gets=N] [--tunnels=N] [--repeat=N]
//
// Server peers: one of our own (bench::LoopbackPeer, TCP), the js peer
// (tools/testnet) and the go-libp2p peer (tools/gopeer, TCP and QUIC).
// Against the go peer the agent stands beside a stand-in written on
// go-libp2p (tools/gopeer/cmd/standin) that serves tunnels the same way.
// The last section puts each figure we aim at as a ratio of two figures
// measured back to back, so the machine's speed at the time cancels out,
// and takes the median over --repeat rounds of them (rounds.hpp). The
// tables show the first round; the js peer and the stand-in run once.
// Every target, relay and peer listens on loopback; every wait is bounded.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench_net.hpp"
#include "rounds.hpp"
#include "runs.hpp"

namespace peerexit::e2e {
namespace {

Options parse(int argc, char** argv) {
  Options o;
  bool known = true;
  for (int i = 1; known && i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (a.rfind(flag, 0) == 0) return a.substr(flag.size());
      return std::nullopt;
    };
    if (auto v = value("--agent=")) o.agent = *v;
    else if (auto v = value("--bytes=")) o.bytes = std::atol(v->c_str());
    else if (auto v = value("--gets=")) o.gets = std::atoi(v->c_str());
    else if (auto v = value("--tunnels=")) o.tunnels = std::atoi(v->c_str());
    else if (auto v = value("--repeat=")) o.repeat = std::atoi(v->c_str());
    else known = false;
  }
  if (!known || o.repeat < 1) {
    std::fprintf(stderr, "usage: bench_tunnel [--agent=PATH] [--bytes=N] [--gets=N] [--tunnels=N] [--repeat=N]\n");
    std::exit(2);
  }
  return o;
}

std::string shown_ratio(std::optional<double> a, std::optional<double> b) {
  auto r = ratio(a, b);
  if (!r) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *r);
  return buf;
}

struct GoRuns {
  Run tcp, tcp_standin, quic, quic_standin;
  bool ran = false;
};

void print_own_and_js(const Options& o, const Relays& relay, const Run& own, const Run& tcp, const Run& quic) {
  std::printf("\nCONNECT tunnel, %ld MiB echoed (MiB/s each way)\n", o.bytes >> 20);
  std::printf("  %-40s %10s\n", "plain loopback relay (in process)", mibps(relay.one, o.bytes).c_str());
  std::printf("  %-40s %10s\n", "plain loopback relay, 16 connections", mibps(relay.sixteen, o.bytes).c_str());
  std::printf("  %-40s %10s\n", "agent over TCP, own server peer", own.up ? mibps(own.tunnel, o.bytes).c_str() : "n/a");
  std::printf("  %-40s %10s\n", "agent over TCP, own peer, 16 tunnels",
              own.up ? mibps(own.parallel, o.bytes).c_str() : "n/a");
  std::printf("  %-40s %10s\n", "agent over TCP, js server peer", tcp.up ? mibps(tcp.tunnel, o.bytes).c_str() : "n/a");
  std::printf("  %-40s %10s\n", "agent over QUIC, js server peer",
              quic.up ? mibps(quic.tunnel, o.bytes).c_str() : "n/a");

  std::printf("\nplain GET, median of %d (ms)\n", o.gets);
  std::printf("  %-40s %10s %10s %10s\n", "", "TCP own", "TCP js", "QUIC js");
  auto row = [](const char* name, double a, double b, double c) {
    std::printf("  %-40s %10.3f %10.3f %10.3f\n", name, a * 1e3, b * 1e3, c * 1e3);
  };
  row("direct to the target", own.latency.direct, tcp.latency.direct, quic.latency.direct);
  row("through the agent", own.latency.agent, tcp.latency.agent, quic.latency.agent);
  row("through the agent, p99", own.latency.agent_p99, tcp.latency.agent_p99, quic.latency.agent_p99);
  row("js command round trip alone", own.latency.floor, tcp.latency.floor, quic.latency.floor);
  row("through the agent, less the round trip", own.latency.agent - own.latency.floor,
      tcp.latency.agent - tcp.latency.floor, quic.latency.agent - quic.latency.floor);
  if (const int failed = own.latency.failed + tcp.latency.failed + quic.latency.failed; failed > 0)
    std::printf("  failed requests: %d\n", failed);

  std::printf("\nagent RSS over TCP (KiB)\n");
  std::printf("  %-40s %10s %10s\n", "", "own peer", "js peer");
  std::printf("  %-40s %10ld %10ld\n", "idle, connected", own.rss.idle, tcp.rss.idle);
  std::printf("  %-40s %10ld %10ld\n", "with open tunnels", own.rss.open, tcp.rss.open);
  std::printf("  %-40s %10d %10d\n", "open tunnels (js peer: at most 64)", own.rss.tunnels, tcp.rss.tunnels);
}

void print_go_throughput(const Options& o, const GoRuns& go) {
  std::printf("\ngo server peer: CONNECT tunnels, %ld MiB echoed in all (MiB/s each way)\n", o.bytes >> 20);
  std::printf("  %-28s %10s %10s %16s\n", "", "agent", "go stand-in", "agent/stand-in");
  auto tput = [&](const char* name, const Run& a, const Run& b, bool parallel) {
    auto sa = parallel ? a.parallel : a.tunnel;
    auto sb = parallel ? b.parallel : b.tunnel;
    std::printf("  %-28s %10s %10s %16s\n", name, a.up ? mibps(sa, o.bytes).c_str() : "n/a",
                b.up ? mibps(sb, o.bytes).c_str() : "n/a", shown_ratio(sa, sb).c_str());
  };
  tput("TCP, 1 tunnel", go.tcp, go.tcp_standin, false);
  tput("TCP, 16 tunnels", go.tcp, go.tcp_standin, true);
  tput("QUIC, 1 tunnel", go.quic, go.quic_standin, false);
  tput("QUIC, 16 tunnels", go.quic, go.quic_standin, true);
}

void print_go_latency_and_memory(const Options& o, const GoRuns& go) {
  std::printf("\ngo server peer: plain GET through the agent, %d requests (ms)\n", o.gets);
  std::printf("  %-28s %10s %10s %10s %10s\n", "", "median", "p99", "less floor", "direct");
  auto lat = [](const char* name, const Run& r) {
    std::printf("  %-28s %10.3f %10.3f %10.3f %10.3f\n", name, r.latency.agent * 1e3, r.latency.agent_p99 * 1e3,
                (r.latency.agent - r.latency.floor) * 1e3, r.latency.direct * 1e3);
  };
  lat("TCP, agent", go.tcp);
  lat("TCP, go stand-in", go.tcp_standin);
  lat("QUIC, agent", go.quic);
  lat("QUIC, go stand-in", go.quic_standin);

  std::printf("\ngo server peer: RSS (KiB), idle and with %d tunnels asked for\n", o.tunnels);
  std::printf("  %-28s %10s %10s %10s\n", "", "idle", "tunnels", "open");
  auto mem = [](const char* name, const Run& r) {
    std::printf("  %-28s %10ld %10ld %10d\n", name, r.rss.idle, r.rss.open, r.rss.tunnels);
  };
  mem("TCP, agent", go.tcp);
  mem("TCP, go stand-in", go.tcp_standin);
  mem("QUIC, agent", go.quic);
  mem("QUIC, go stand-in", go.quic_standin);
}

bool go_peer_ready(const std::string& standin) {
  return missing_server("go").empty() && ::access(standin.c_str(), X_OK) == 0;
}

// The figures the goals need, the two sides of each ratio back to back.
// The first round also takes the go peer's GETs and RSS for the tables.
Round measure_round(const Options& o, Target& echo, const std::string& ip, bool go, bool first) {
  Round r;
  r.relay = {relay_tunnels(ip, 443, o.bytes, 1), relay_tunnels(ip, 443, o.bytes, 16)};
  r.own = over_own_peer(o, echo);
  if (!go) return r;
  const Scope scope = first ? Scope::everything : Scope::bulk;
  r.go_tcp = over_agent(o, "tcp", echo, scope, "go");
  r.go_quic = over_agent(o, "quic", echo, scope, "go");
  return r;
}

bool all_up(const std::vector<Round>& rounds, bool go) {
  return std::all_of(rounds.begin(), rounds.end(), [go](const Round& r) {
    return r.own.up && r.relay.one && r.relay.sixteen && (!go || (r.go_tcp.up && r.go_quic.up));
  });
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string ip = random_loopback();
  Target echo(ip, 443, [](TargetConn& c) { c.echo(); });
  if (!echo.ok()) {
    std::fprintf(stderr, "cannot listen on %s:443\n", ip.c_str());
    return 1;
  }
  std::fprintf(stderr, "agent: %s, %ld bytes each way, %d round%s\n",
               o.agent.empty() ? Agent::binary().c_str() : o.agent.c_str(), o.bytes, o.repeat,
               o.repeat == 1 ? "" : "s");
  const std::string standin = PEEREXIT_SOURCE_DIR "/tools/gopeer/bin/standin";
  GoRuns go;
  go.ran = go_peer_ready(standin);
  relay_tunnels(ip, 443, 1 << 20, 1);  // warm-up
  const Rss rss = own_peer_rss(o, echo);
  std::vector<Round> rounds{measure_round(o, echo, ip, go.ran, true)};
  if (go.ran) {
    go.tcp_standin = over_agent(o, "tcp", echo, Scope::everything, "go", standin);
    go.quic_standin = over_agent(o, "quic", echo, Scope::everything, "go", standin);
  }
  const Run tcp = over_agent(o, "tcp", echo, Scope::everything);
  const Run quic = over_agent(o, "quic", echo, Scope::bulk_and_gets);
  while (static_cast<int>(rounds.size()) < o.repeat) {
    std::fprintf(stderr, "round %zu of %d\n", rounds.size() + 1, o.repeat);
    rounds.push_back(measure_round(o, echo, ip, go.ran, false));
  }

  Run own = rounds.front().own;
  own.rss = rss;  // from the agent of its own, unlike the js peer's column
  go.tcp = rounds.front().go_tcp;
  go.quic = rounds.front().go_quic;
  print_own_and_js(o, rounds.front().relay, own, tcp, quic);
  if (go.ran) {
    print_go_throughput(o, go);
    print_go_latency_and_memory(o, go);
  } else {
    std::printf("\ngo server peer: n/a (run scripts/setup)\n");
  }
  print_goals(o, rounds, rss, go.ran);
  return all_up(rounds, go.ran) && tcp.up && quic.up ? 0 : 1;
}

}  // namespace
}  // namespace peerexit::e2e

int main(int argc, char** argv) { return peerexit::e2e::run(argc, argv); }
