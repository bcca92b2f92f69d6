// A peer floods a TLS connection right after the handshake with records
// that carry no data (200,000 key update requests, 5.4 MB, or as many empty
// data records), then sends "end". Once all of it waits in our socket, a
// 10 ms timer is started on the event loop and our first read begins: how
// late the timer fires (late_ms) shows how long the connection held the
// loop. Also shown: how long the read took to end (the manual time), how
// it ended (the label: the data read, or the error), and what we sent back
// (back_kB).
#include <benchmark/benchmark.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <string>

#include "raw_peer.hpp"

namespace peerexit::p2p::tls {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr int kRecords = 200000;

std::shared_ptr<Identity> identity() {
  return *Identity::make(*crypto::PrivateKey::generate(crypto::KeyType::Ed25519));
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Outcome {
  double late_ms = 0;
  double read_ms = 0;
  std::string how;
};

awaitable<void> our_side(tcp::endpoint to, std::shared_ptr<Identity> id, const std::atomic<std::size_t>* sent,
                         Outcome* o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  sock.open(tcp::v4());
  // Room for the whole flood.
  sock.set_option(tcp::socket::receive_buffer_size(16 << 20));
  co_await sock.async_connect(to, use_awaitable);
  TlsStream s(std::move(sock), id, true);
  error_code ec;
  co_await s.handshake(ec);
  if (ec) {
    o->how = "handshake: " + ec.message();
    co_return;
  }
  asio::steady_timer poll(ex);
  int waiting = 0;
  for (int i = 0; i < 20000 && (*sent == 0 || waiting < static_cast<int>(*sent)); ++i) {
    poll.expires_after(1ms);
    co_await poll.async_wait(use_awaitable);
    ::ioctl(s.tcp_socket().native_handle(), FIONREAD, &waiting);
  }
  const auto start = SteadyClock::now();
  asio::steady_timer timer(ex);
  timer.expires_at(start + 10ms);
  SteadyClock::time_point fired{};
  timer.async_wait([&fired](error_code) { fired = SteadyClock::now(); });
  char buf[64];
  const std::size_t n = co_await s.read_some(asio::buffer(buf), ec);
  o->read_ms = ms(SteadyClock::now() - start);
  o->how = ec ? ec.message() : std::string(buf, n);
  if (waiting < static_cast<int>(*sent)) o->how += " (the flood did not fit our socket)";
  while (fired == SteadyClock::time_point{}) {
    poll.expires_after(1ms);
    co_await poll.async_wait(use_awaitable);
  }
  o->late_ms = ms(fired - (start + 10ms));
  // What we queued for the peer goes out before the socket closes.
  co_await s.close_gracefully(2s);
}

// range(0): 0 key update requests, 1 empty data records.
void BM_Flood(benchmark::State& state) {
  const bool key_updates = state.range(0) == 0;
  double late = 0, back = 0;
  std::string how;
  for (auto _ : state) {
    asio::io_context io;
    std::size_t sent_back = 0;
    std::atomic<std::size_t> sent{0};
    fixtures::RawPeer peer(io.get_executor(), identity(), [&](fixtures::RawPeer& p) {
      ByteBuffer flood;
      const unsigned char end[] = {'e', 'n', 'd'};
      for (int i = 0; i < kRecords; ++i) {
        if (key_updates) {
          p.records().seal_key_update(flood);
        } else {
          p.records().seal_inner(23, {}, 0, flood);
        }
      }
      p.records().seal(RecordLayer::Piece(end, sizeof(end)), flood);
      if (p.send(flood)) sent = flood.size();
      p.receive_all();
      sent_back = p.received_bytes();
    });
    Outcome o;
    asio::co_spawn(io, our_side(peer.endpoint(), identity(), &sent, &o), asio::detached);
    io.run();
    peer.join();
    state.SetIterationTime(o.read_ms / 1000);
    late += o.late_ms;
    back += static_cast<double>(sent_back) / 1024;
    how = o.how;
  }
  state.counters["late_ms"] = benchmark::Counter(late, benchmark::Counter::kAvgIterations);
  state.counters["back_kB"] = benchmark::Counter(back, benchmark::Counter::kAvgIterations);
  state.SetLabel(how);
}

BENCHMARK(BM_Flood)->ArgName("empty")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace peerexit::p2p::tls
