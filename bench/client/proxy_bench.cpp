// Throughput of the two proxy paths with the stream to the server in
// memory: a CONNECT tunnel between two memory pipes, and the plain path
// relaying a target's body from loopback TCP (known length, or chunked,
// where every chunk costs three writes onto the stream).
#include <benchmark/benchmark.h>

#include <string>

#include "client/proxy.hpp"
#include "dialer/tcp_conn.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::client {
namespace {

// Adapts one end of a memory pipe to the stream interface that proxyProtocol takes. Most calls go
// straight to the owned end; close_write needs the concrete type, so the wrapped object must be a
// MemoryPipeEnd or the static_cast is undefined.
class BenchStream final : public p2p::Stream {
 public:
  explicit BenchStream(std::unique_ptr<ByteStream> e) : e_(std::move(e)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer b, error_code& ec) override { return e_->read_some(b, ec); }
  awaitable<void> write_all(asio::const_buffer b, error_code& ec) override { return e_->write_all(b, ec); }
  void close() override { e_->close(); }
  void set_read_deadline(SteadyClock::time_point t) override { e_->set_read_deadline(t); }
  asio::any_io_executor get_executor() override { return e_->get_executor(); }
  void close_write() override { static_cast<MemoryPipeEnd&>(*e_).close_write(); }
  // A reset is the same as a close here: the pipe end is closed and no separate abort signal is
  // sent.
  void reset() override { e_->close(); }

 private:
  std::unique_ptr<ByteStream> e_;
};

// Serves both benchmarks through different entry points. Dial hands the proxy one end of a fresh
// pipe and keeps the other in target for drain_then_close; DialContext returns a real system
// dialer for the TCP relay.
class PipeTargets final : public dialer::Dialer {
 public:
  explicit PipeTargets(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  awaitable<Result<std::unique_ptr<ByteStream>>> Dial(std::string, std::string, dialer::Family,
                                                      Context = Context::background()) override {
    auto [a, b] = make_memory_pipe(ex_, 256 * 1024);
    // Publishing this end is what lets drain_then_close leave its polling loop. A second Dial
    // would replace it and destroy the earlier end.
    target = std::move(b);
    co_return std::move(a);
  }
  Result<dialer::DialFunc> DialContext() override {
    dialer::DialOptions loopback;  // the relay's target is on loopback
    loopback.policy.allow_private = true;
    return dialer::system_dial_func(loopback);
  }
  std::unique_ptr<ByteStream> target;

 private:
  asio::any_io_executor ex_;
};

awaitable<void> push_then_end(ByteStream* s, std::string request, std::size_t total) {
  error_code ec;
  co_await s->write_all(asio::buffer(request), ec);
  char reply[57];
  // Payload starts after 57 reply bytes have been read or a read has failed, so the count has to
  // match what the proxy sends; a shorter reply would keep the loop reading.
  std::size_t got = 0;
  while (got < sizeof reply && !ec) got += co_await s->read_some(asio::buffer(reply + got, sizeof reply - got), ec);
  std::string block(64 * 1024, 'x');
  // Whole blocks are sent, so total should be a multiple of 64 KiB: 64 MiB makes exactly 1024
  // writes, while a remainder would be rounded up to one more block.
  for (std::size_t sent = 0; sent < total && !ec; sent += block.size()) co_await s->write_all(asio::buffer(block), ec);
  // Half-closing ends the client's direction and leaves the other one open, so the tunnel can
  // finish by itself.
  static_cast<MemoryPipeEnd*>(s)->close_write();
}

awaitable<void> drain_then_close(PipeTargets* d, std::size_t total) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Dial runs later on the same io_context, so target is still null at first. The timer yields
  // between checks; a plain loop would block the single thread that has to run Dial.
  while (!d->target) {
    t.expires_after(std::chrono::microseconds(100));
    co_await t.async_wait(use_awaitable);
  }
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  error_code ec;
  while (got < total && !ec) got += co_await d->target->read_some(asio::buffer(buf), ec);
  // Closing the target's end after the last byte ends the other direction too, which lets the
  // tunnel and then io.run() finish.
  d->target->close();
}

void BM_Tunnel(benchmark::State& state) {
  const std::size_t total = 64 << 20;
  for (auto _ : state) {
    // Each iteration builds its own context, pipes and proxy, so no state carries over; the setup
    // is inside the timed loop but small next to 64 MiB.
    asio::io_context io;
    auto d = std::make_shared<PipeTargets>(io.get_executor());
    Config cfg;
    cfg.Dialer = d;
    // The benchmark argument is the copy buffer size in bytes, 16384 or 65536.
    cfg.CopyBuffer = state.range(0);
    cfg.CopyTimeout = std::chrono::seconds(30);
    auto logger = log::Logger::New({}).value();
    auto [a, b] = make_memory_pipe(io.get_executor(), 256 * 1024);
    asio::co_spawn(io, proxyProtocol(std::make_shared<BenchStream>(std::move(a)), cfg, *logger), asio::detached);
    // The coroutines get raw pointers to b and d, which stay in scope until io.run() has returned.
    asio::co_spawn(io, push_then_end(b.get(), "CONNECT bench.test:443 HTTP/1.1\r\n\r\n", total), asio::detached);
    asio::co_spawn(io, drain_then_close(d.get(), total), asio::detached);
    io.run();
  }
  // Counts the payload once, in the client to target direction; the request and the reply are left
  // out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Tunnel)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime();

// Plays the target for one connection. It reads once and ignores what the request says, then sends
// the prepared head and a body of total payload bytes.
awaitable<void> serve_body(asio::ip::tcp::acceptor* acc, std::string head, std::size_t total, bool chunked) {
  auto s = co_await acc->async_accept(use_awaitable);
  std::vector<char> buf(8192);
  error_code ec;
  co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
  co_await asio::async_write(s, asio::buffer(head), asio::redirect_error(use_awaitable, ec));
  std::string block(16 * 1024, 'y');
  // Chunk sizes are hexadecimal: 4000 is 16384, the 16 KiB of the block. Changing the block size
  // means changing this prefix as well, or the framing breaks.
  if (chunked) block = "4000\r\n" + block + "\r\n";
  // Advances by payload and not by block.size(), which is 16392 with the chunk framing. Both modes
  // therefore send 4096 blocks for 64 MiB.
  for (std::size_t sent = 0; sent < total && !ec; sent += 16 * 1024)
    co_await asio::async_write(s, asio::buffer(block), asio::redirect_error(use_awaitable, ec));
  // The zero-length chunk ends a chunked body; without it the relay could not tell a complete body
  // from a cut one.
  if (chunked) co_await asio::async_write(s, asio::buffer(std::string("0\r\n\r\n")), asio::redirect_error(use_awaitable, ec));
  s.shutdown(asio::socket_base::shutdown_send, ec);
}

// Sends the request and discards the answer until a read reports an error, which includes the
// normal end of stream. The proxy therefore has to end the stream for the benchmark to stop.
awaitable<void> request_and_drain(ByteStream* s, std::string request) {
  error_code ec;
  co_await s->write_all(asio::buffer(request), ec);
  std::vector<char> buf(256 * 1024);
  while (!ec) co_await s->read_some(asio::buffer(buf), ec);
}

void BM_PlainRelay(benchmark::State& state) {
  const std::size_t total = 64 << 20;
  const bool chunked = state.range(0) != 0;
  for (auto _ : state) {
    asio::io_context io;
    // Port 0 lets the kernel choose. The constructor already binds and listens, so the port can be
    // read below before any coroutine has run.
    asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Config cfg;
    cfg.Dialer = std::make_shared<PipeTargets>(io.get_executor());
    auto logger = log::Logger::New({}).value();
    auto [a, b] = make_memory_pipe(io.get_executor(), 256 * 1024);
    std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                               : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
    asio::co_spawn(io, serve_body(&acc, head, total, chunked), asio::detached);
    asio::co_spawn(io, proxyProtocol(std::make_shared<BenchStream>(std::move(a)), cfg, *logger), asio::detached);
    auto port = std::to_string(acc.local_endpoint().port());
    asio::co_spawn(io, request_and_drain(b.get(), "GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n"),
                   asio::detached);
    io.run();
  }
  // Chunk framing and heads are not counted, so the two modes can be compared by payload rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_PlainRelay)->ArgName("chunked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace peerexit::client
