#include "client/proxy.hpp"

#include "client/family.hpp"
#include "client/http_request.hpp"
#include "client/http_response.hpp"
#include "client/http_transport.hpp"
#include "client/metered_dial.hpp"
#include "metrics/stats.hpp"
#include "util/errors.hpp"

namespace peerexit::client {

namespace {

SteadyClock::time_point deadline_after(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return SteadyClock::time_point::max();
  auto now = SteadyClock::now();
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - now))
    return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

awaitable<Result<Request>> read_request(BufferedReader& reader) {
  RequestHeadParser parser;
  for (;;) {
    auto n = parser.put(reader.buffered());
    if (!n) co_return fail(n.error());
    if (*n > 0) {
      reader.consume(*n);
      co_return parser.request();
    }
    error_code ec;
    bool nothing_yet = reader.buffered().empty();
    co_await reader.fill(ec);
    if (ec == errc::eof && !nothing_yet) co_return fail(Error(make_error_code(errc::unexpected_eof)));
    if (ec) co_return fail(Error(ec));
  }
}

}  // namespace

awaitable<void> serve_proxy_stream(p2p::StreamPtr stream, std::shared_ptr<const Config> cfg,
                                 std::shared_ptr<log::Logger> logger, Context stop) {
  co_await proxyProtocol(std::move(stream), *cfg, *logger, std::move(stop));
}

awaitable<void> proxyProtocol(p2p::StreamPtr stream, const Config& cfg, log::Logger& logger, Context stop) {
  // A spent data budget refuses new streams at once; tunnels already open
  // run on. (The hook logs the change, not each stream.)
  if (!cfg.Limits->admit_stream()) {
    stream->reset();
    co_return;
  }
  // A long head makes the buffer grow; that memory counts against the
  // stream's budget like its receive window does.
  BufferedReader reader(*stream, 4096, stream->memory_budget());
  // A server that opens a stream and never completes its request must not
  // hold it (and its share of the stream limits) for ever.
  stream->set_read_deadline(deadline_after(cfg.RequestHeadTimeout));
  auto on_stop = stop.on_done([stream] { stream->reset(); });
  auto req = co_await read_request(reader);
  stream->set_read_deadline(SteadyClock::time_point::max());
  if (stop.done()) co_return;
  if (!req) {
    logger.error("failed to read http request", {log::String("error", req.error().text())});
    // Over budget: refused like any stream the limits do not allow.
    if (req.error().code() == errc::limit_exceeded) {
      stream->reset();
    } else {
      stream->close();
    }
    co_return;
  }
  if (req->method == "CONNECT") {
    // Bytes the server sent right behind the head are tunnel bytes.
    std::string early(reader.buffered());
    reader.consume(early.size());
    co_await serveHTTPS(std::move(*req), stream, cfg, logger, std::move(early), stop);
  } else {
    co_await serveHTTP(std::move(*req), reader, stream, cfg, logger, stop);
  }
}

awaitable<void> serveHTTP(Request req, BufferedReader& reader, p2p::StreamPtr stream, const Config& cfg,
                          log::Logger& logger, Context stop) {
  const std::string host = req.host;
  const metrics::OpenRequest counted;
  // The family fields mean nothing on this path; they are dropped all the
  // same, so they never reach the target.
  static_cast<void>(take_family(req.header, FamilyFields{cfg.IPv4Header, cfg.IPv6Header}));
  auto dial = cfg.Dialer ? cfg.Dialer->DialContext() : Result<dialer::DialFunc>(fail(dialer::kFailedDial));
  if (!dial) {
    logger.error("dial context not found", {log::Bool("connected", true), log::String("error", dial.error().text()),
                                             log::String("host", host)});
    stream->close();
    co_return;
  }

  Transport transport(metered_dial(std::move(*dial), cfg.Limits), cfg.ResponseHeadTimeout);
  // A server that resets the stream no longer wants the answer: the
  // exchange with the target ends at once, wherever it is.
  stream->set_reset_handler([&transport] { transport.close(); });
  auto on_stop = stop.on_done([&transport, stream] {
    transport.close();
    stream->reset();
  });
  auto resp = co_await transport.RoundTrip(std::move(req), reader);
  // Failures that the shutdown caused are not logged.
  if (!resp) {
    if (!stop.done()) {
      logger.error("failed to do a round trip", {log::Bool("connected", true),
                                                 log::String("error", resp.error().text()), log::String("host", host)});
    }
  } else if (auto st = co_await write_response(**resp, *stream); !st && !stop.done()) {
    logger.error("failed to write response to the client", {log::String("error", st.error().text())});
  }
  // The target connection serves this one exchange: it goes first (with
  // the response body), then the stream. Closing both also ends a request
  // writer still waiting on either.
  stream->set_reset_handler(nullptr);
  transport.close();
  stream->close();
  co_await transport.wait();
}

}  // namespace peerexit::client
