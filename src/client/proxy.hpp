#pragma once
// The "/proxy/0.0.1" handlers: the intake reads one HTTP/1.1 request from
// the stream; CONNECT goes to the tunnel, anything else is forwarded to the
// target and the target's response written back. Failures are logged; the
// server never gets an answer of our own making.
#include "client/buffered_reader.hpp"
#include "client/config.hpp"
#include "client/request.hpp"
#include "log/logger.hpp"
#include "p2p/stream.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"

namespace peerexit::client {


// Reads one request through a 4096-byte buffered reader and dispatches it.
// Closes the stream only when the request cannot be read. The end of
// `stop` (the agent shutting down) resets the stream and closes any target
// connection, and the handler ends without logging.
awaitable<void> proxyProtocol(p2p::StreamPtr stream, const Config& cfg, log::Logger& logger,
                              Context stop = Context::background());

// proxyProtocol holding the configuration and the logger for as long as it
// runs: the form the client registers.
awaitable<void> serve_proxy_stream(p2p::StreamPtr stream, std::shared_ptr<const Config> cfg,
                                 std::shared_ptr<log::Logger> logger, Context stop);

// Forwards a request that is not a CONNECT over a connection of its own to
// the target and relays the response. The body is read from `reader`. The
// stream is closed on every way out; so is the target connection, once the
// response has been relayed (it is never reused).
awaitable<void> serveHTTP(Request req, BufferedReader& reader, p2p::StreamPtr stream, const Config& cfg,
                          log::Logger& logger, Context stop = Context::background());

// The CONNECT tunnel: dial, the fixed reply, then a copy task per
// direction until both have ended. `early` holds bytes that arrived behind
// the request head; they reach the target before anything read later. When
// the target's side ends the stream's writing side is closed (FIN); its
// reading side stays open. A reset of the stream closes the target.
awaitable<void> serveHTTPS(Request req, p2p::StreamPtr stream, const Config& cfg, log::Logger& logger,
                           std::string early = {}, Context stop = Context::background());

// Copy buffer size of a tunnel direction when CopyBuffer is below one.
inline constexpr std::int64_t kDefaultCopyBuffer = 16384;

}  // namespace peerexit::client
