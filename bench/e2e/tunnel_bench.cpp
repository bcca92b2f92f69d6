// bench_tunnel: what a tunnel through the real agent costs, side by side
// with a plain loopback relay.
//
//   bench_tunnel [--agent=PATH] [--bytes=N] [--gets=N] [--tunnels=N]
//
// Server peers: one of our own (bench::LoopbackPeer, TCP), the js peer
// (tools/testnet) and the go-libp2p peer (tools/gopeer, TCP and QUIC).
// Against the go peer the agent stands beside a stand-in written on
// go-libp2p (tools/gopeer/cmd/standin) that serves tunnels the same way.
// The last section puts each figure we aim at as a ratio within this one
// run, so the machine's speed at the time cancels out.
// Every target, relay and peer listens on loopback; every wait is bounded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "bench_net.hpp"
#include "runs.hpp"

namespace peerexit::e2e {
namespace {

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (a.rfind(flag, 0) == 0) return a.substr(flag.size());
      return std::nullopt;
    };
    if (auto v = value("--agent=")) o.agent = *v;
    else if (auto v = value("--bytes=")) o.bytes = std::atol(v->c_str());
    else if (auto v = value("--gets=")) o.gets = std::atoi(v->c_str());
    else if (auto v = value("--tunnels=")) o.tunnels = std::atoi(v->c_str());
    else {
      std::fprintf(stderr, "usage: bench_tunnel [--agent=PATH] [--bytes=N] [--gets=N] [--tunnels=N]\n");
      std::exit(2);
    }
  }
  return o;
}

// Throughput of `a` over that of `b` (the inverse of their times).
std::string ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *a <= 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *b / *a);
  return buf;
}

struct Relays {
  std::optional<double> one, sixteen;
};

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
                b.up ? mibps(sb, o.bytes).c_str() : "n/a", ratio(sa, sb).c_str());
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

// Each aim as a figure of this run, with the mark it should reach.
void print_goals(const Options& o, const Relays& relay, const Run& own, const GoRuns& go) {
  std::printf("\ngoals, within this run\n");
  auto line = [](const char* name, const std::string& value, const char* mark) {
    std::printf("  %-52s %10s   %s\n", name, value.c_str(), mark);
  };
  line("own peer TCP, 1 tunnel / plain relay", ratio(own.tunnel, relay.one), ">= 0.60");
  line("own peer TCP, 16 tunnels / plain relay, 16", ratio(own.parallel, relay.sixteen), ">= 0.60");
  line("go peer QUIC / go peer TCP, 1 tunnel", go.ran ? ratio(go.quic.tunnel, go.tcp.tunnel) : "n/a", ">= 0.50");
  line("go peer QUIC / go peer TCP, 16 tunnels", go.ran ? ratio(go.quic.parallel, go.tcp.parallel) : "n/a", ">= 0.50");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", (own.latency.agent - own.latency.direct) * 1e3);
  line("own peer GET median less direct (ms)", buf, "<= 0.150");
  std::snprintf(buf, sizeof buf, "%.3f / %.3f", own.latency.agent * 1e3, own.latency.agent_p99 * 1e3);
  line("own peer GET median / p99 (ms)", buf, "");
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(own.rss.idle) / 1024);
  line("RSS idle, connected (MiB)", buf, "<= 12");
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(own.rss.open) / 1024);
  std::string name = "RSS with " + std::to_string(own.rss.tunnels) + " of " + std::to_string(o.tunnels) +
                     " tunnels open (MiB)";
  line(name.c_str(), buf, "<= 24");
}

GoRuns over_go(const Options& o, Target& echo) {
  GoRuns go;
  const std::string standin = PEEREXIT_SOURCE_DIR "/tools/gopeer/bin/standin";
  if (!missing_server("go").empty() || ::access(standin.c_str(), X_OK) != 0) return go;
  go.ran = true;
  go.tcp = over_agent(o, "tcp", echo, true, "go");
  go.tcp_standin = over_agent(o, "tcp", echo, true, "go", standin);
  go.quic = over_agent(o, "quic", echo, true, "go");
  go.quic_standin = over_agent(o, "quic", echo, true, "go", standin);
  return go;
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string ip = random_loopback();
  Target echo(ip, 443, [](TargetConn& c) { c.echo(); });
  if (!echo.ok()) {
    std::fprintf(stderr, "cannot listen on %s:443\n", ip.c_str());
    return 1;
  }
  std::fprintf(stderr, "agent: %s, %ld bytes each way\n", o.agent.empty() ? Agent::binary().c_str() : o.agent.c_str(),
               o.bytes);
  relay_tunnels(ip, 443, 1 << 20, 1);  // warm-up
  Relays relay{relay_tunnels(ip, 443, o.bytes, 1), relay_tunnels(ip, 443, o.bytes, 16)};
  const Run own = over_own_peer(o, echo);
  const Run tcp = over_agent(o, "tcp", echo, true);
  const Run quic = over_agent(o, "quic", echo, false);
  const GoRuns go = over_go(o, echo);

  print_own_and_js(o, relay, own, tcp, quic);
  if (go.ran) {
    print_go_throughput(o, go);
    print_go_latency_and_memory(o, go);
  } else {
    std::printf("\ngo server peer: n/a (run scripts/setup)\n");
  }
  print_goals(o, relay, own, go);
  const bool ok = own.up && tcp.up && quic.up && relay.one && relay.sixteen;
  return ok && (!go.ran || (go.tcp.up && go.quic.up)) ? 0 : 1;
}

}  // namespace
}  // namespace peerexit::e2e

int main(int argc, char** argv) { return peerexit::e2e::run(argc, argv); }
