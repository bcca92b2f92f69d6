// Throughput of our host against js-libp2p, next to js-libp2p against
// itself: a js peer opens 1 or 16 streams of the echo protocol and pushes
// 64 MiB through them in total while reading the echo back (TCP, TLS,
// yamux on loopback). MB (shown per second) counts one direction. rss_MiB is
// the serving side's largest resident size while the transfer ran (our
// process, or the serving js process).
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "js_peer.hpp"
#include "p2p/host/host.hpp"
#include "support/json_line.hpp"
#include "util/errors.hpp"

namespace peerexit::interop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEcho = kEchoProtocol;
constexpr long kTotal = 64L << 20;

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Largest RSS of `pid` while alive.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      max_ = std::max(max_.load(), rss_kib(pid_));
      std::this_thread::sleep_for(5ms);
    }
  }) {}
  ~RssSampler() { finish(); }
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> max_{0};
  std::thread thread_;
};

// The sending js peer and whoever serves it.
struct Setup {
  std::unique_ptr<NetThread> net;
  p2p::HostPtr host;
  std::unique_ptr<JsPeer> server_js;  // js-to-js only
  std::unique_ptr<JsPeer> sender;
  pid_t serving_pid = 0;
  std::string error;
};

std::unique_ptr<Setup> setup(bool ours) {
  auto s = std::make_unique<Setup>();
  if (auto why = missing_node_tools(); !why.empty()) {
    s->error = why;
    return s;
  }
  s->sender = std::make_unique<JsPeer>("ed25519");
  if (!ours) {
    s->server_js = std::make_unique<JsPeer>("ed25519");
    auto r = s->sender->call("dial", ",\"addr\":" + e2e::json_quote(s->server_js->addr().to_string() + "/p2p/" +
                                                                    s->server_js->id().to_string()));
    if (!r || e2e::json_string(*r, "error")) s->error = r ? *r : "dial failed";
    s->serving_pid = s->server_js->process().pid();
    return s;
  }
  s->net = std::make_unique<NetThread>();
  auto key = crypto::PrivateKey::generate_rsa(2048).value();
  s->host = s->net->call([&] {
    auto h = p2p::Host::New(s->net->executor(), p2p::HostConfig{.identity = key});
    if (h) (*h)->SetStreamHandler(kEcho, echo_stream);
    return h ? *h : nullptr;
  });
  auto st = s->net->run(connect_within(s->host, {s->sender->id(), {s->sender->addr()}}, 10s));
  if (!st) s->error = st.error().text();
  s->serving_pid = getpid();
  return s;
}

void teardown(Setup& s) {
  if (s.host) {
    s.net->call([&] {
      s.host->Close();
      s.host.reset();
      return 0;
    });
  }
}

void BM_Echo(benchmark::State& state, bool ours) {
  const int streams = static_cast<int>(state.range(0));
  auto s = setup(ours);
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  long rss = 0;
  double bytes = 0;
  for (auto _ : state) {
    RssSampler sampler(s->serving_pid);
    auto r = s->sender->call("echo", ",\"protocol\":\"" + std::string(kEcho) + "\",\"streams\":" +
                                         std::to_string(streams) + ",\"bytes\":" + std::to_string(kTotal / streams));
    rss = std::max(rss, sampler.finish());
    if (!r || e2e::json_string(*r, "error")) {
      state.SkipWithError(r ? r->c_str() : "no answer");
      break;
    }
    double ms = std::stod(e2e::json_raw(*r, "ms").value_or("0"));
    state.SetIterationTime(ms / 1000.0);
    bytes += static_cast<double>(kTotal);
  }
  state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
  teardown(*s);
}

BENCHMARK_CAPTURE(BM_Echo, js_to_peerexit, true)->Arg(1)->Arg(16)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Echo, js_to_js, false)->Arg(1)->Arg(16)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace peerexit::interop
