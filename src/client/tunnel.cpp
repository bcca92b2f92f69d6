#include <algorithm>
#include <memory>
#include <string>

#include "client/family.hpp"
#include "client/proxy.hpp"
#include "metrics/stats.hpp"
#include "util/context.hpp"
#include "util/errors.hpp"

namespace peerexit::client {

namespace {

// The completion counter of one tunnel, with the signal serveHTTPS waits
// on: it ends once both directions have.
struct Tunnel {
  explicit Tunnel(asio::any_io_executor ex) : done(Context::with_cancel(std::move(ex))) {}
  void finished() {
    if (--remaining == 0) done.cancel();
  }
  int remaining = 2;
  Context done;
};

SteadyClock::time_point deadline_after(std::chrono::nanoseconds d) {
  auto now = SteadyClock::now();
  if (d > std::chrono::nanoseconds::zero() &&
      d >= std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - now))
    return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// The direction from the stream to the target: first the bytes the intake
// had already taken in behind the CONNECT head, then the stream itself.
// A reset of the stream abandons the tunnel: the target connection is
// closed at once, which also ends the other direction's read.
// Each read waits for the rate limit and asks for no more than it grants,
// so an agent over its limit stops reading and flow control holds the
// sender back.
awaitable<void> copy_from_stream(std::shared_ptr<Tunnel> tunnel, p2p::StreamPtr stream,
                               std::shared_ptr<ByteStream> target, std::string early, std::size_t size,
                               std::chrono::nanoseconds idle, std::shared_ptr<limits::Household> meter) {
  constexpr auto dir = limits::Direction::to_target;
  bool ok = true;
  if (!early.empty()) {
    error_code wec;
    co_await target->write_all(asio::buffer(early), wec);
    ok = !wec;
    if (ok) meter->relayed(dir, early.size());
    early = {};
  }
  // Not zero-filled: an idle tunnel's buffers then take no memory beyond
  // the pages data has reached.
  const auto buf = std::make_unique_for_overwrite<char[]>(ok ? size : 0);
  while (ok) {
    error_code rec;
    std::size_t grant = size;
    if (meter->limited(dir)) grant = co_await meter->take(dir, grant);
    std::size_t n = co_await stream->read_some(asio::buffer(buf.get(), grant), rec);
    meter->settle(dir, grant, n);
    if (n > 0) {
      error_code wec;
      co_await target->write_all(asio::buffer(buf.get(), n), wec);
      if (wec) break;
      meter->relayed(dir, n);
    }
    if (rec) {
      if (rec == errc::reset) target->close();
      break;
    }
    if (idle != std::chrono::nanoseconds::zero()) stream->set_read_deadline(deadline_after(idle));
  }
  tunnel->finished();
}

// The direction from the target to the stream. Once it ends nothing more
// can come from the target: the stream's writing side is closed (FIN) so
// the server learns it, unless writing to the stream was what failed; the
// stream's reading side stays open. Then the target connection is closed.
awaitable<void> copy_from_target(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<ByteStream> target,
                               p2p::StreamPtr stream, std::size_t size, std::chrono::nanoseconds idle,
                               std::shared_ptr<limits::Household> meter) {
  constexpr auto dir = limits::Direction::from_target;
  const auto buf = std::make_unique_for_overwrite<char[]>(size);
  bool write_failed = false;
  for (;;) {
    error_code rec;
    std::size_t grant = size;
    if (meter->limited(dir)) grant = co_await meter->take(dir, grant);
    std::size_t n = co_await target->read_some(asio::buffer(buf.get(), grant), rec);
    meter->settle(dir, grant, n);
    if (n > 0) {
      error_code wec;
      co_await stream->write_all(asio::buffer(buf.get(), n), wec);
      if (wec) {
        write_failed = true;
        break;
      }
      meter->relayed(dir, n);
    }
    if (rec) break;
    if (idle != std::chrono::nanoseconds::zero()) target->set_read_deadline(deadline_after(idle));
  }
  if (!write_failed) stream->close_write();
  tunnel->finished();
  target->close();
}

// The fixed answer to a CONNECT whose target is connected.
awaitable<error_code> write_connect_reply(p2p::Stream& stream) {
  static constexpr std::string_view kReply[] = {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n",
                                                "Content-Length: 0\r\n", "\r\n"};
  for (auto part : kReply) {
    error_code ec;
    co_await stream.write_all(asio::buffer(part.data(), part.size()), ec);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// A copy task per direction, until both have ended.
awaitable<void> relay(p2p::StreamPtr stream, std::shared_ptr<ByteStream> target, std::string early,
                      const Config& cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<Tunnel>(ex);
  // The command line does not check the size; below one byte the usual
  // default applies.
  auto size = static_cast<std::size_t>(cfg.CopyBuffer >= 1 ? cfg.CopyBuffer : kDefaultCopyBuffer);
  // A reset may come after the server's side has ended, while nobody reads
  // the stream: the handler ends a silent target's wait all the same.
  stream->set_reset_handler([target] { target->close(); });
  asio::co_spawn(ex, copy_from_target(tunnel, target, stream, size, cfg.CopyTimeout, cfg.Limits), asio::detached);
  asio::co_spawn(ex, copy_from_stream(tunnel, stream, target, std::move(early), size, cfg.CopyTimeout, cfg.Limits),
                 asio::detached);
  co_await tunnel->done.wait();
  stream->set_reset_handler(nullptr);
}

}  // namespace

awaitable<void> serveHTTPS(Request req, p2p::StreamPtr stream, const Config& cfg, log::Logger& logger,
                           std::string early, Context stop) {
  const std::string host = req.host;
  const metrics::OpenTunnel counted;
  // (No co_await inside a conditional expression: GCC 12 destroys its
  // temporaries twice.)
  const FamilyFields names{cfg.IPv4Header, cfg.IPv6Header};
  Result<std::unique_ptr<ByteStream>> conn = fail(dialer::kFailedDial);
  // Shutting down ends a dial under way: a silent name server or target
  // would otherwise hold the agent until its time limit.
  if (cfg.Dialer) conn = co_await dial_tunnel_target(*cfg.Dialer, req, names, stop);
  if (stop.done()) {
    // The agent is shutting down: the stream is gone already.
    if (conn) (*conn)->close();
    co_return;
  }
  if (!conn) {
    metrics::stats().dial_failed(metrics::classify_dial_error(conn.error().code(), conn.error().text()));
    logger.error("failed to dial the host", {log::String("error", conn.error().text()), log::String("host", host)});
    stream->close();
    co_return;
  }
  std::shared_ptr<ByteStream> target = std::move(*conn);
  // Shutting down ends both directions: the stream is reset (our own
  // reset calls no reset handler), the target closed here.
  auto on_stop = stop.on_done([stream, target] {
    stream->reset();
    target->close();
  });
  if (auto ec = co_await write_connect_reply(*stream); ec) {
    if (!stop.done()) {
      logger.error("failed to connect to the host", {log::Bool("connected", false), log::String("error", ec.message()),
                                                     log::String("host", host)});
    }
    stream->close();
    target->close();
    co_return;
  }
  co_await relay(stream, target, std::move(early), cfg);
}

}  // namespace peerexit::client
