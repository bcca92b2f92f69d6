// bench_tunnel: what a tunnel through the real agent costs, side by side
// with a plain loopback relay.
//
//   bench_tunnel [--agent=PATH] [--bytes=N] [--gets=N] [--tunnels=N]
//
// The server side is the local test network, the js peer (tools/testnet)
// or the go-libp2p peer (tools/gopeer): it opens "/proxy/0.0.1" streams to
// the agent and pumps the bytes itself, so the figures through the agent
// are bounded by the server peer as much as by the agent. Against the go
// peer the agent stands beside a stand-in written on go-libp2p
// (tools/gopeer/cmd/standin) that serves tunnels the same way: agent ÷
// stand-in is the figure to weigh.
// Every target, relay and peer listens on loopback; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.hpp"
#include "support/json_line.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out += kDigits[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kDigits[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// A loopback address of its own, so a target on port 443 collides with
// nobody else's.
std::string randomLoopback() {
  std::random_device rd;
  return "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 249);
}

// Connected TCP socket to ip:port with both directions bounded by `limit`
// per call, or -1.
int dial(const std::string& ip, int port, int limitSeconds = 30) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  timeval tv{limitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Copies fd `from` to fd `to` until EOF or failure, then half-closes `to`.
void pump(int from, int to) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0 || !writeAll(to, buf.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// The baseline: a relay that accepts one connection on 127.0.0.1 and
// copies it to and from the target, a thread per direction.
class Relay {
 public:
  Relay(std::string targetIp, int targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, ip = std::move(targetIp), targetPort] {
      int in = ::accept(listen_, nullptr, nullptr);
      if (in < 0) return;
      int out = dial(ip, targetPort);
      if (out >= 0) {
        std::thread back(pump, out, in);
        pump(in, out);
        back.join();
        ::close(out);
      }
      ::close(in);
    });
  }
  ~Relay() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Sends `bytes` through fd while reading as many back (an echoing far
// end); the seconds it took, or nullopt when the bytes did not all return.
std::optional<double> echoThrough(int fd, long bytes) {
  std::vector<char> chunk(1 << 16);
  std::mt19937 rng(1);
  for (auto& c : chunk) c = static_cast<char>(rng());
  const auto t0 = Clock::now();
  std::thread writer([&] {
    for (long left = bytes; left > 0;) {
      auto n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
      if (!writeAll(fd, chunk.data(), n)) break;
      left -= static_cast<long>(n);
    }
  });
  std::vector<char> buf(1 << 16);
  long got = 0;
  while (got < bytes) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += n;
  }
  const double s = secondsSince(t0);
  writer.join();
  if (got != bytes) return std::nullopt;
  return s;
}

std::optional<double> relayTunnel(const std::string& ip, int port, long bytes) {
  Relay relay(ip, port);
  if (relay.port() == 0) return std::nullopt;
  int fd = dial("127.0.0.1", relay.port());
  if (fd < 0) return std::nullopt;
  auto s = echoThrough(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return s;
}

// One command to the test network with a bound of our own (large tunnels
// outlast the helper's default).
std::optional<std::string> command(TestNet& net, int id, const std::string& cmd, const std::string& fields,
                                   std::chrono::milliseconds limit) {
  net.process().writeLine(R"({"cmd":")" + cmd + R"(","id":)" + std::to_string(id) + "," + fields + "}");
  const std::optional<std::string> want{std::to_string(id)};
  return net.process().waitLine(
      Process::Stream::out,
      [&](const std::string& l) { return jsonRaw(l, "reply").has_value() && jsonRaw(l, "id") == want; }, 0, limit);
}

// Ids of our own commands start high so they never meet the helper's.
int nextId() {
  static std::atomic<int> id{1 << 20};
  return id++;
}

// A CONNECT tunnel of `bytes` each way through the agent; seconds or nullopt.
std::optional<double> agentTunnel(TestNet& net, const std::string& hostPort, long bytes) {
  const std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  const long timeoutMs = 300000;
  const auto t0 = Clock::now();
  auto line = command(net, nextId(), "tunnel",
                      R"("request":")" + base64(req) + R"(","bytes":)" + std::to_string(bytes) +
                          R"(,"timeoutMs":)" + std::to_string(timeoutMs),
                      std::chrono::milliseconds(timeoutMs + 10000));
  const double s = secondsSince(t0);
  if (!line || jsonRaw(*line, "same") != std::optional<std::string>("true")) {
    std::fprintf(stderr, "tunnel failed: %s\n", line ? line->c_str() : "(no reply)");
    return std::nullopt;
  }
  return s;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A plain GET straight to the target: connect, ask, read until it closes.
std::optional<double> directGet(const Target& target, const std::string& request) {
  const auto t0 = Clock::now();
  int fd = dial("127.0.0.1", target.port(), 10);
  if (fd < 0) return std::nullopt;
  bool ok = writeAll(fd, request.data(), request.size());
  char buf[4096];
  std::size_t got = 0;
  for (long n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  if (!ok || got == 0) {
    std::fprintf(stderr, "direct GET failed: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  return secondsSince(t0);
}

std::optional<double> agentGet(TestNet& net, const std::string& request) {
  const auto t0 = Clock::now();
  // Our end closed too, so the js peer lets the stream go: it allows only
  // 64 of a protocol per connection.
  auto line = command(net, nextId(), "proxy",
                      R"("request":")" + base64(request) + R"(","closeWrite":true,"timeoutMs":10000)", 15s);
  const double s = secondsSince(t0);
  if (!line || jsonString(*line, "closed") != std::optional<std::string>("eof") ||
      jsonString(*line, "response").value_or("").empty()) {
    std::fprintf(stderr, "GET through the agent failed: %s\n", line ? line->c_str() : "(no reply)");
    return std::nullopt;
  }
  return s;
}

// The floor of any command: the round trip to node over its pipes.
std::optional<double> commandFloor(TestNet& net) {
  const auto t0 = Clock::now();
  if (!command(net, nextId(), "connections", R"("x":0)", 10s)) {
    std::fprintf(stderr, "command round trip failed\n");
    return std::nullopt;
  }
  return secondsSince(t0);
}

struct Latency {
  double direct = 0, agent = 0, floor = 0;
  double agentP99 = 0;
  int failed = 0;
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// `n` CONNECT tunnels of `bytes` each way side by side through the agent;
// seconds until the last one is done, or nullopt if any failed.
std::optional<double> agentTunnels(TestNet& net, const std::string& hostPort, long bytes, int n) {
  const std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  const long timeoutMs = 300000;
  std::vector<int> ids;
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    ids.push_back(nextId());
    net.process().writeLine(R"({"cmd":"tunnel","id":)" + std::to_string(ids.back()) + R"(,"request":")" + base64(req) +
                            R"(","bytes":)" + std::to_string(bytes) + R"(,"timeoutMs":)" + std::to_string(timeoutMs) +
                            "}");
  }
  bool ok = true;
  for (int id : ids) {
    const std::optional<std::string> want{std::to_string(id)};
    auto line = net.process().waitLine(
        Process::Stream::out,
        [&](const std::string& l) { return jsonRaw(l, "reply").has_value() && jsonRaw(l, "id") == want; }, 0,
        std::chrono::milliseconds(timeoutMs + 10000));
    if (!line || jsonRaw(*line, "same") != std::optional<std::string>("true")) {
      std::fprintf(stderr, "parallel tunnel failed: %s\n", line ? line->c_str() : "(no reply)");
      ok = false;
    }
  }
  const double s = secondsSince(t0);
  if (!ok) return std::nullopt;
  return s;
}

// `viaAgent` sends one plain request through the agent; `floor`, when
// given, measures what the server side adds to each on its own.
Latency getLatency(int count, const std::function<std::optional<double>(const std::string&)>& viaAgent,
                   const std::function<std::optional<double>()>& floor) {
  std::mutex mu;
  std::string head;
  Target target("127.0.0.1", 0, answerOnce("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", &head, &mu));
  const std::string direct = "GET / HTTP/1.1\r\nHost: " + target.hostPort() + "\r\nConnection: close\r\n\r\n";
  const std::string proxied = "GET http://" + target.hostPort() + "/ HTTP/1.1\r\nHost: " + target.hostPort() + "\r\n\r\n";
  std::vector<double> d, a, f;
  Latency out;
  const auto deadline = Clock::now() + 120s;
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    auto x = directGet(target, direct);
    auto y = viaAgent(proxied);
    auto z = floor ? floor() : std::optional<double>(0.0);
    if (x) d.push_back(*x);
    if (y) a.push_back(*y);
    if (z) f.push_back(*z);
    out.failed += !x + !y + !z;
  }
  out.direct = median(d);
  out.agent = median(a);
  out.agentP99 = p99(a);
  out.floor = median(f);
  return out;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Rss {
  long idle = -1, open = -1;
  int tunnels = 0;
};

// The agent's resident memory idle and with `count` CONNECT tunnels open
// to an echoing target (each carries a little data so both sides hold
// buffers, as live tunnels do).
Rss rssWithTunnels(TestNet& net, Agent& agent, Target& target, int count) {
  Rss r;
  r.idle = rssKiB(agent.process().pid());
  const std::string req = "CONNECT " + target.hostPort() + " HTTP/1.1\r\n\r\n";
  const int before = target.accepted();
  std::vector<std::string> streams;
  const auto deadline = Clock::now() + 60s;
  for (int i = 0; i < count && Clock::now() < deadline; ++i) {
    auto line = command(net, nextId(), "open", R"("protocol":"/proxy/0.0.1")", 10s);
    auto h = line ? jsonRaw(*line, "stream") : std::nullopt;
    if (!h) {
      // js-libp2p allows 64 outbound streams of a protocol per connection.
      std::fprintf(stderr, "tunnel %d not opened: %s\n", i + 1, line ? line->c_str() : "(no reply)");
      break;
    }
    streams.push_back(*h);
    command(net, nextId(), "write", R"("stream":)" + *h + R"(,"data":")" + base64(req + std::string(1024, 'x')) + "\"",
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
  r.open = rssKiB(agent.process().pid());
  for (auto& h : streams) command(net, nextId(), "reset", R"("stream":)" + h, 10s);
  return r;
}

struct Options {
  std::string agent;
  long bytes = 256L << 20;
  int gets = 200;
  int tunnels = 128;
};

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

std::string mibps(std::optional<double> s, long bytes) {
  if (!s || *s <= 0) return "failed";
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(bytes) / (1 << 20) / *s);
  return b;
}

struct Run {
  std::optional<double> tunnel;
  std::optional<double> parallel;  // 16 tunnels, each 1/16 of the bytes
  Latency latency;
  Rss rss;
  bool up = false;
};

std::vector<std::string> agentArgs(const Options& o, const std::string& server, std::vector<std::string> extra) {
  auto args = Agent::args("abc", server, std::move(extra));
  if (!o.agent.empty()) args[0] = o.agent;
  return args;
}

void stopAgent(Agent& agent) {
  agent.interrupt();
  if (!agent.wait(10s)) agent.process().signal(SIGKILL);
}

Run overAgent(const Options& o, const std::string& transport, Target& echo, bool measureRss,
              const std::string& server = "js", const std::string& binary = "") {
  Run run;
  TestNetOptions netOpts;
  netOpts.transport = transport;
  netOpts.server = server;
  // go-libp2p's default limits admit about 64 proxy streams per agent.
  if (server == "go") netOpts.extra = {"--proxy-streams", std::to_string(2 * o.tunnels)};
  TestNet net(netOpts);
  if (!net.ok()) {
    std::fprintf(stderr, "%s: the test network did not start\n", transport.c_str());
    return run;
  }
  std::vector<std::string> extra;
  if (transport == "quic") extra.push_back("-protocol=quic-v1");
  auto args = agentArgs(o, net.addr(), extra);
  if (!binary.empty()) args[0] = binary;
  Agent agent(args);
  if (!agent.waitLog("running")) {
    std::fprintf(stderr, "%s: the agent did not come up\n", transport.c_str());
    return run;
  }
  run.up = true;
  agentTunnel(net, echo.hostPort(), 1 << 20);  // warm-up
  run.tunnel = agentTunnel(net, echo.hostPort(), o.bytes);
  if (server == "go") run.parallel = agentTunnels(net, echo.hostPort(), o.bytes / 16, 16);
  run.latency = getLatency(
      o.gets, [&net](const std::string& r) { return agentGet(net, r); }, [&net] { return commandFloor(net); });
  if (measureRss) run.rss = rssWithTunnels(net, agent, echo, o.tunnels);
  stopAgent(agent);
  return run;
}

// The agent over TCP to a server peer of our own: the tunnel and the
// agent's memory with many tunnels open.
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
  run.latency = getLatency(o.gets, [&peer](const std::string& r) { return peer.request(r, 15s); }, nullptr);
  // In batches. The tunnels above are still open (the echo target never
  // closes and the server's half-close does not end a tunnel), and they
  // hold their places under the 128 proxy streams one server may keep.
  for (int left = o.tunnels; left > 0; left -= 32) run.rss.tunnels += peer.openTunnels(echo.hostPort(), std::min(left, 32), 30s);
  std::this_thread::sleep_for(200ms);  // let the target side settle
  run.rss.open = rssKiB(agent.process().pid());
  peer.closeTunnels();
  stopAgent(agent);
  return run;
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string ip = randomLoopback();
  Target echo(ip, 443, [](TargetConn& c) { c.echo(); });
  if (!echo.ok()) {
    std::fprintf(stderr, "cannot listen on %s:443\n", ip.c_str());
    return 1;
  }
  std::fprintf(stderr, "agent: %s, %ld bytes each way\n", o.agent.empty() ? Agent::binary().c_str() : o.agent.c_str(),
               o.bytes);

  relayTunnel(ip, 443, 1 << 20);  // warm-up
  const auto relay = relayTunnel(ip, 443, o.bytes);
  const Run own = overOwnPeer(o, echo);
  const Run tcp = overAgent(o, "tcp", echo, true);
  const Run quic = overAgent(o, "quic", echo, false);

  std::printf("\nCONNECT tunnel, %ld MiB echoed (MiB/s each way)\n", o.bytes >> 20);
  std::printf("  %-40s %10s\n", "plain loopback relay (in process)", mibps(relay, o.bytes).c_str());
  std::printf("  %-40s %10s\n", "agent over TCP, own server peer", own.up ? mibps(own.tunnel, o.bytes).c_str() : "n/a");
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

  // The go-libp2p server peer: the agent beside the go stand-in.
  const std::string standin = PEEREXIT_SOURCE_DIR "/tools/gopeer/bin/standin";
  if (!missingServer("go").empty() || ::access(standin.c_str(), X_OK) != 0) {
    std::printf("\ngo server peer: n/a (run scripts/setup)\n");
    return own.up && tcp.up && quic.up && relay ? 0 : 1;
  }
  const Run goTcp = overAgent(o, "tcp", echo, true, "go");
  const Run goTcpStandin = overAgent(o, "tcp", echo, true, "go", standin);
  const Run goQuic = overAgent(o, "quic", echo, true, "go");
  const Run goQuicStandin = overAgent(o, "quic", echo, true, "go", standin);
  auto ratio = [&](std::optional<double> agentS, std::optional<double> standinS) {
    if (!agentS || !standinS || *agentS <= 0) return std::string("n/a");
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", *standinS / *agentS);  // throughput ratio = inverse time ratio
    return std::string(b);
  };
  std::printf("\ngo server peer: CONNECT tunnels, %ld MiB echoed in all (MiB/s each way)\n", o.bytes >> 20);
  std::printf("  %-28s %10s %10s %16s\n", "", "agent", "go stand-in", "agent/stand-in");
  auto tput = [&](const char* name, const Run& a, const Run& b, bool parallel) {
    auto sa = parallel ? a.parallel : a.tunnel;
    auto sb = parallel ? b.parallel : b.tunnel;
    std::printf("  %-28s %10s %10s %16s\n", name, a.up ? mibps(sa, o.bytes).c_str() : "n/a",
                b.up ? mibps(sb, o.bytes).c_str() : "n/a", ratio(sa, sb).c_str());
  };
  tput("TCP, 1 tunnel", goTcp, goTcpStandin, false);
  tput("TCP, 16 tunnels", goTcp, goTcpStandin, true);
  tput("QUIC, 1 tunnel", goQuic, goQuicStandin, false);
  tput("QUIC, 16 tunnels", goQuic, goQuicStandin, true);

  std::printf("\ngo server peer: plain GET through the agent, %d requests (ms)\n", o.gets);
  std::printf("  %-28s %10s %10s %10s %10s\n", "", "median", "p99", "less floor", "direct");
  auto lat = [](const char* name, const Run& r) {
    std::printf("  %-28s %10.3f %10.3f %10.3f %10.3f\n", name, r.latency.agent * 1e3, r.latency.agentP99 * 1e3,
                (r.latency.agent - r.latency.floor) * 1e3, r.latency.direct * 1e3);
  };
  lat("TCP, agent", goTcp);
  lat("TCP, go stand-in", goTcpStandin);
  lat("QUIC, agent", goQuic);
  lat("QUIC, go stand-in", goQuicStandin);

  std::printf("\ngo server peer: RSS (KiB), idle and with %d tunnels asked for\n", o.tunnels);
  std::printf("  %-28s %10s %10s %10s\n", "", "idle", "tunnels", "open");
  auto mem = [](const char* name, const Run& r) {
    std::printf("  %-28s %10ld %10ld %10d\n", name, r.rss.idle, r.rss.open, r.rss.tunnels);
  };
  mem("TCP, agent", goTcp);
  mem("TCP, go stand-in", goTcpStandin);
  mem("QUIC, agent", goQuic);
  mem("QUIC, go stand-in", goQuicStandin);
  return own.up && tcp.up && quic.up && relay && goTcp.up && goQuic.up ? 0 : 1;
}

}  // namespace
}  // namespace peerexit::e2e

int main(int argc, char** argv) { return peerexit::e2e::run(argc, argv); }
