#pragma once
// The HTTP/1.1 client side of the plain forwarding path: one exchange with
// a target over a connection made for it alone, through the dialer's dial
// function, the way a standard HTTP/1.1 client transport does it (request
// written on a task of its own while the answer is read, transparent gzip,
// informational answers skipped).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/buffered_reader.hpp"
#include "client/http_body.hpp"
#include "dialer/dialer.hpp"
#include "util/asio.hpp"
#include "util/result.hpp"

namespace peerexit::client {

// Limit on each response head read from a target.
inline constexpr std::size_t kMaxResponseHead = 10 << 20;
// More informational answers than this fail the exchange.
inline constexpr int kMax1xxResponses = 5;
// How long a target has to begin its answer (its response head) once the
// whole request is written, and to finish a TLS handshake: a target that
// accepts and never answers must not hold a proxy stream for ever.
inline constexpr std::chrono::nanoseconds kResponseHeadTimeout = std::chrono::seconds(60);
// The product token sent when the request has no User-Agent field.
inline constexpr const char* kDefaultUserAgent = "peerexit-http-client/1.1";

struct Response {
  int proto_major = 1;
  int proto_minor = 1;
  int status = 0;
  std::string reason;
  Header header;
  std::int64_t content_length = -1;  // -1: unknown
  bool chunked = false;
  bool close = false;
  bool uncompressed = false;  // gzip taken off by the transport
  Header trailer;     // announced names; values arrive at the body's end
  std::unique_ptr<BodyReader> body;  // null: no body
  std::string request_method;
};

class Transport {
 public:
  Transport(dialer::DialFunc dial, std::chrono::nanoseconds response_head_timeout = kResponseHeadTimeout);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Connects (plus TLS for "https"), sends `req` with its body read from
  // `body_source`, and reads the response head, which must begin arriving
  // within the response-head limit of the request's end ("i/o timeout"
  // otherwise; zero or negative: no limit). The response stays owned by
  // the transport.
  awaitable<Result<Response*>> RoundTrip(Request req, BufferedReader& body_source);

  // Closes the target connection (and with it the response body), or
  // ends the connect under way.
  void close();
  // Waits until the request writer task has ended; it ends once the target
  // connection and the body source are closed. Call before the body source
  // goes away.
  awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The request head exactly as it is sent to the target.
Result<std::string> request_head(const Request& req, bool add_gzip);

// Reads one response head (skipping informational answers other than 101)
// into `r` and sets up its body reader over `in`; the body reader refers
// to `r`'s trailer, so `r` must stay where it is.
awaitable<Status> read_response(BufferedReader& in, const std::string& method, bool added_gzip, Response& r);

}  // namespace peerexit::client
