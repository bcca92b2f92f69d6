// bench_workload: a fixed amount of work through the real agent, for
// instruction counts. It starts the agent (optionally under a wrapper such
// as callgrind), lets our own server peer authorize it, then tunnels
// `--mib` MiB each way to an echoing target and sends `--gets` plain
// requests, and stops the agent with SIGINT so the wrapper writes its
// figures.
//
//   bench_workload [--wrapper="valgrind --tool=callgrind ..."] [--at-ready=CMD] [--mib=N] [--gets=N]
//
// Everything listens on loopback.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "loopback_peer.hpp"
#include "support/targets.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::vector<std::string> wrapper;
  long mib = 0;
  int gets = 0;
  std::string at_ready;  // run with the agent's pid once it is authorized
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* p) { return a.rfind(p, 0) == 0 ? a.substr(std::string(p).size()) : std::string(); };
    if (a.rfind("--wrapper=", 0) == 0) {
      std::istringstream words(value("--wrapper="));
      for (std::string w; words >> w;) o.wrapper.push_back(w);
    } else if (a.rfind("--at-ready=", 0) == 0) {
      o.at_ready = value("--at-ready=");
    } else if (a.rfind("--mib=", 0) == 0) {
      o.mib = std::atol(value("--mib=").c_str());
    } else if (a.rfind("--gets=", 0) == 0) {
      o.gets = std::atoi(value("--gets=").c_str());
    } else {
      std::fprintf(stderr, "usage: bench_workload [--wrapper=CMD] [--at-ready=CMD] [--mib=N] [--gets=N]\n");
      std::exit(2);
    }
  }
  return o;
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // CONNECT reaches port 443 only; an address of its own avoids others' 443.
  std::random_device rd;
  const std::string ip = "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 249);
  Target echo(ip, 443, [](TargetConn& c) { c.echo(); });
  std::mutex mu;
  std::string head;
  Target web("127.0.0.1", 0, answer_once("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", &head, &mu));
  bench::LoopbackPeer peer;
  if (!echo.ok() || !web.ok() || !peer.ok()) {
    std::fprintf(stderr, "cannot listen on loopback\n");
    return 1;
  }
  auto args = Agent::args("abc", peer.addr());
  args.insert(args.begin(), o.wrapper.begin(), o.wrapper.end());
  Agent agent(args);
  // Under an instruction counter the agent starts slowly.
  if (!agent.wait_log("running", 0, 300s) || !peer.wait_authorized(300s)) {
    std::fprintf(stderr, "the agent did not come up\n");
    return 1;
  }
  // Start-up (key generation draws random primes) would swamp the work:
  // the counter is zeroed here.
  if (!o.at_ready.empty() &&
      std::system((o.at_ready + " " + std::to_string(agent.process().pid()) + " >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "%s failed\n", o.at_ready.c_str());
    return 1;
  }
  int failed = 0;
  if (o.mib > 0 && !peer.tunnel(echo.host_port(), o.mib << 20, 1800s)) ++failed;
  const std::string get = "GET http://" + web.host_port() + "/ HTTP/1.1\r\nHost: " + web.host_port() + "\r\n\r\n";
  for (int i = 0; i < o.gets; ++i)
    if (!peer.request(get, 60s)) ++failed;
  agent.interrupt();
  if (!agent.wait(120s)) {
    agent.process().signal(SIGKILL);
    std::fprintf(stderr, "the agent did not stop\n");
    return 1;
  }
  if (failed > 0) std::fprintf(stderr, "%d operations failed\n", failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace peerexit::e2e

int main(int argc, char** argv) { return peerexit::e2e::run(argc, argv); }
