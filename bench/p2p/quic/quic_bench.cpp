// Throughput over QUIC on loopback: a js-libp2p QUIC peer opens 1 or 16
// streams and pushes 64 MiB through them in total while reading the echo
// back, served by our host (our QUIC transport) or by another js QUIC peer.
// MB (shown per second) counts one direction. bench_host gives the same
// figures over TCP + TLS + yamux.
#include <benchmark/benchmark.h>

#include <memory>

#include "js_peer.hpp"
#include "p2p/host/host.hpp"
#include "quic_peer.hpp"

namespace peerexit::p2p::quic {
namespace {

constexpr const char* kPush = "/peerexit/test/push/1.0.0";
constexpr long kTotal = 64L << 20;

struct Setup {
  std::unique_ptr<interop::NetThread> net;
  HostPtr host;
  std::unique_ptr<QuicPeer> server_js;  // js-to-js only
  std::unique_ptr<QuicPeer> sender;
  std::string error;
};

std::unique_ptr<Setup> setup(bool ours) {
  auto s = std::make_unique<Setup>();
  if (auto why = interop::missing_node_tools(); !why.empty()) {
    s->error = why;
    return s;
  }
  s->sender = std::make_unique<QuicPeer>("ed25519");
  if (!s->sender->ok()) {
    s->error = "js QUIC peer did not start";
    return s;
  }
  if (!ours) {
    s->server_js = std::make_unique<QuicPeer>("ed25519");
    auto r = s->sender->call("dial", ",\"addr\":" + e2e::json_quote(s->server_js->addr().to_string() + "/p2p/" +
                                                                    s->server_js->id().to_string()));
    if (r.empty() || e2e::json_string(r, "error")) s->error = r.empty() ? "dial failed" : r;
    return s;
  }
  s->net = std::make_unique<interop::NetThread>();
  auto key = crypto::PrivateKey::generate_ed25519().value();
  s->host = s->net->call([&] {
    auto h = Host::New(s->net->executor(), HostConfig{.identity = key, .user_agent = ""});
    if (h) (*h)->SetStreamHandler(kPush, interop::echo_stream);
    return h ? *h : nullptr;
  });
  auto st = s->net->run(interop::connect_within(s->host, {s->sender->id(), {s->sender->addr()}}, 10s));
  if (!st) s->error = st.error().text();
  // The js side registers the connection a moment after we see it.
  if (st && !s->sender->wait_event("connect")) s->error = "js peer saw no connection";
  return s;
}

void BM_Push(benchmark::State& state, bool ours) {
  const int streams = static_cast<int>(state.range(0));
  auto s = setup(ours);
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  double bytes = 0;
  for (auto _ : state) {
    auto r = s->sender->call("push", ",\"protocol\":\"" + std::string(kPush) + "\",\"streams\":" +
                                         std::to_string(streams) + ",\"bytes\":" + std::to_string(kTotal / streams));
    if (r.empty() || e2e::json_string(r, "error")) {
      state.SkipWithError(r.empty() ? "no answer" : r.c_str());
      break;
    }
    state.SetIterationTime(std::stod(e2e::json_raw(r, "ms").value_or("0")) / 1000.0);
    bytes += static_cast<double>(kTotal);
  }
  state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  if (s->host) s->net->call([&] { return s->host->Close(); });
}

BENCHMARK_CAPTURE(BM_Push, js_to_peerexit, true)->Arg(1)->Arg(16)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Push, js_to_js, false)->Arg(1)->Arg(16)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace peerexit::p2p::quic
