// yamux throughput between two in-memory sessions: one stream, and many
// streams sharing the connection. Bytes per second cover the whole path:
// the sender's core and writer, the pipe, the receiver's reader and core.
#include <benchmark/benchmark.h>

#include "p2p/yamux/session.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::p2p::yamux {
namespace {

Config bench_config() {
  Config c;
  c.keepalive_interval = Config::Clock::duration::zero();
  return c;
}

// Shared by every sink of one transfer without locks, since a single thread runs the io_context.
struct Count {
  std::uint64_t received = 0;
  int streams_left = 0;
  std::shared_ptr<Session> client, server;
};

// Reads until an error, which includes the end of stream that the source's close_write brings
// about.
awaitable<void> sink(StreamPtr s, Count* c) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    error_code ec;
    // Added before ec is checked, so bytes that arrive together with an error still count.
    c->received += co_await s->read_some(asio::buffer(buf), ec);
    if (ec) break;
  }
  s->close();
  // The last sink to finish closes both sessions, so that io.run() can run out of work and return.
  if (--c->streams_left == 0) {
    c->client->close();
    c->server->close();
  }
}

// Sends whole chunks, so the total rounds up to a multiple of chunk: 2 MiB in 64 KiB chunks is 32
// writes.
awaitable<void> source(std::shared_ptr<Session> session, std::uint64_t bytes, std::size_t chunk) {
  auto s = co_await session->open_stream();
  if (!s) co_return;
  std::vector<char> buf(chunk, 'x');
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk) {
    error_code ec;
    co_await (*s)->write_all(asio::buffer(buf), ec);
    if (ec) co_return;
  }
  (*s)->close_write();
}

// Session set-up is timed along with the transfer, and the rate comes from bytes received, not
// bytes sent.
void run_transfer(benchmark::State& state, int streams, std::uint64_t per_stream) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto [x, y] = make_memory_pipe(io.get_executor(), 256 * 1024);
    Count c;
    // Must equal the number of sources spawned below, as each stream's sink takes one off.
    c.streams_left = streams;
    c.client = Session::make(std::move(x), true, bench_config());
    c.server = Session::make(std::move(y), false, bench_config());
    // Set before start() so that no incoming stream finds the handler missing.
    c.server->set_accept_handler([&](StreamPtr s) { asio::co_spawn(io, sink(std::move(s), &c), asio::detached); });
    c.client->start();
    c.server->start();
    for (int i = 0; i < streams; ++i) asio::co_spawn(io, source(c.client, per_stream, 64 * 1024), asio::detached);
    io.run();
    total += c.received;
    c.client.reset();
    c.server.reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_OneStream(benchmark::State& state) { run_transfer(state, 1, 256ull * 1024 * 1024); }
// 200 MiB in total, against 256 MiB for the single stream.
void BM_HundredStreams(benchmark::State& state) { run_transfer(state, 100, 2ull * 1024 * 1024); }

BENCHMARK(BM_OneStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HundredStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace peerexit::p2p::yamux
