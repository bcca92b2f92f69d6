// Lookups per second against dnsmasq on a loopback port: our resolver
// (Base) next to c-ares asking the same server for the same name.
#include <ares.h>
#include <sys/select.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>

#include "../../tests/dns/dnsmasq.hpp"
#include "dns/base.hpp"

namespace peerexit::dns {
namespace {

constexpr const char* kName = "www.test.";  // absolute: no search list on either side

// Started by the first call and then shared by both benchmarks, so they query the same process.
// The host record gives the name one IPv4 and one IPv6 address, hence the two addresses that the
// checks expect.
testing::Dnsmasq& server() {
  static testing::Dnsmasq s({"--local=/test/", "--host-record=www.test,192.0.2.10,2001:db8::10"});
  return s;
}

Files bench_files() {
  // The lambda runs once per process. The streams are temporaries, closed at the end of their
  // statements, so the files are complete before a path is returned. The empty hosts file makes
  // sure the lookup goes to the server.
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / "bench_dns_files";
    std::filesystem::create_directories(d);
    std::ofstream(d / "resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(d / "hosts") << "";
    return d.string();
  }();
  return {dir + "/resolv.conf", dir + "/hosts"};
}

awaitable<void> one_lookup(std::shared_ptr<Base> b, int* left, bool* failed, asio::io_context* io) {
  auto r = co_await b->Lookup(Context::background(), kName);
  if (!r || r->addrs.size() != 2) *failed = true;
  // The last lookup of a batch stops the context, so run() returns then whatever the resolver
  // still has pending. Plain ints do, because one thread runs the context.
  if (--*left == 0) io->stop();
}

// state.range(0) lookups at once per iteration.
void BM_Base(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("dnsmasq did not start");
  asio::io_context io;
  auto b = NewBase(io.get_executor(), server().address(), std::chrono::seconds(5), bench_files());
  const int batch = static_cast<int>(state.range(0));
  bool failed = false;
  for (auto _ : state) {
    int left = batch;
    // Spawning only queues the lookups; they start together in run(). Since left lives in this
    // loop body, run() must not return before the batch is done.
    for (int i = 0; i < batch; ++i) asio::co_spawn(io, one_lookup(b, &left, &failed, &io), asio::detached);
    // A stopped context returns from run() at once until it is restarted, so without this the
    // second iteration would do no lookups.
    io.restart();
    io.run();
  }
  if (failed) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_Base)->Arg(1)->Arg(64)->UseRealTime();

struct AresChannel {
  ares_channel ch = nullptr;
  AresChannel() {
    ares_options opts{};
    opts.lookups = const_cast<char*>("b");  // DNS only, like our resolver after the hosts file
    opts.ndomains = 0;
    // The mask names the option fields that c-ares should read; the rest of opts is ignored. With
    // zero domains no search suffix is tried.
    ares_init_options(&ch, &opts, ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS);
    ares_set_servers_ports_csv(ch, server().address().c_str());
  }
  ~AresChannel() { ares_destroy(ch); }
  // Drives the channel until no query is open, which ares_fds reports as 0. The select timeout
  // comes from c-ares, and ares_process runs after a timeout as well, so a lost answer leads to a
  // retry or a failed callback and not to a hang.
  void wait() {
    for (;;) {
      fd_set r, w;
      FD_ZERO(&r);
      FD_ZERO(&w);
      int n = ares_fds(ch, &r, &w);
      if (n == 0) return;
      timeval tv{}, *tvp = ares_timeout(ch, nullptr, &tv);
      select(n, &r, &w, nullptr, tvp);
      ares_process(ch, &r, &w);
    }
  }
};

// Runs once per query. Anything but two addresses sets the shared flag, and the result belongs to
// the callback, which has to free it.
void on_addrinfo(void* arg, int status, int, ares_addrinfo* res) {
  int count = 0;
  if (status == ARES_SUCCESS && res) {
    for (auto* n = res->nodes; n; n = n->ai_next) ++count;
  }
  if (count != 2) *static_cast<bool*>(arg) = true;
  if (res) ares_freeaddrinfo(res);
}

void BM_CAres(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("dnsmasq did not start");
  // A static, because the benchmark function is entered several times per process; it has to come
  // before the channel is created.
  static const int init = ares_library_init(ARES_LIB_INIT_ALL);
  (void)init;
  AresChannel c;
  const int batch = static_cast<int>(state.range(0));
  bool failed = false;
  ares_addrinfo_hints hints{};
  // Asks for both IPv4 and IPv6, to match the two addresses the other resolver has to return.
  hints.ai_family = AF_UNSPEC;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) ares_getaddrinfo(c.ch, kName, nullptr, &hints, on_addrinfo, &failed);
    c.wait();
  }
  if (failed) state.SkipWithError("a lookup failed");
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_CAres)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace peerexit::dns
