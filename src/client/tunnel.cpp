#include <algorithm>
#include <vector>

#include "client/proxy.hpp"
#include "metrics/stats.hpp"
#include "util/errors.hpp"

namespace peerexit::client {

namespace {

// The completion counter of one tunnel, with the event serveHTTPS waits on.
struct Tunnel {
  explicit Tunnel(asio::any_io_executor ex) : done(ex, SteadyClock::time_point::max()) {}
  int remaining = 2;
  asio::steady_timer done;
};

SteadyClock::time_point deadline_after(std::chrono::nanoseconds d) {
  auto now = SteadyClock::now();
  if (d > std::chrono::nanoseconds::zero() &&
      d >= std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - now))
    return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

// One direction: every read is followed by one write of what was read.
// The first read waits without limit; with a non-zero idle limit each later
// read must complete within it (a negative limit allows one pass only).
// The direction from the target closes the target after signalling.
awaitable<void> copyDirection(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<ByteStream> src,
                              std::shared_ptr<ByteStream> dst, std::size_t size, std::chrono::nanoseconds idle,
                              bool fromTarget) {
  std::vector<char> buf(size);
  for (;;) {
    error_code rec;
    std::size_t n = co_await src->read_some(asio::buffer(buf), rec);
    if (n > 0) {
      error_code wec;
      co_await dst->write_all(asio::buffer(buf.data(), n), wec);
      if (wec) break;
      fromTarget ? metrics::stats().bytesFromTarget(n) : metrics::stats().bytesToTarget(n);
    }
    if (rec) break;
    if (idle != std::chrono::nanoseconds::zero()) src->set_read_deadline(deadline_after(idle));
  }
  if (--tunnel->remaining == 0) tunnel->done.cancel();
  if (fromTarget) src->close();
}

}  // namespace

awaitable<void> serveHTTPS(Request req, p2p::StreamPtr stream, const Config& cfg, log::Logger& logger) {
  const std::string host = req.host;
  const metrics::OpenTunnel counted;
  // (No co_await inside a conditional expression: GCC 12 destroys its
  // temporaries twice.)
  Result<std::unique_ptr<ByteStream>> conn = fail(dialer::kFailedDial);
  if (cfg.Dialer) conn = co_await cfg.Dialer->Dial(req);
  if (!conn) {
    metrics::stats().dialFailed(metrics::classifyDialError(conn.error().code(), conn.error().text()));
    logger.error("failed to dial the host", {log::String("error", conn.error().text()), log::String("host", host)});
    stream->close();
    co_return;
  }
  std::shared_ptr<ByteStream> target = std::move(*conn);

  static constexpr std::string_view kReply[] = {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n",
                                                "Content-Length: 0\r\n", "\r\n"};
  for (auto part : kReply) {
    error_code ec;
    co_await stream->write_all(asio::buffer(part.data(), part.size()), ec);
    if (ec) {
      logger.error("failed to connect to the host", {log::Bool("connected", false), log::String("error", ec.message()),
                                                     log::String("host", host)});
      stream->close();
      target->close();
      co_return;
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<Tunnel>(ex);
  // The command line does not check the size; below one byte the usual
  // default applies.
  auto size = static_cast<std::size_t>(cfg.CopyBuffer >= 1 ? cfg.CopyBuffer : kDefaultCopyBuffer);
  std::shared_ptr<ByteStream> s = stream;
  asio::co_spawn(ex, copyDirection(tunnel, target, s, size, cfg.CopyTimeout, true), asio::detached);
  asio::co_spawn(ex, copyDirection(tunnel, s, target, size, cfg.CopyTimeout, false), asio::detached);
  while (tunnel->remaining > 0) {
    error_code ignored;
    co_await tunnel->done.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
}

}  // namespace peerexit::client
