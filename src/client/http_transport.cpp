#include "client/http_transport.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "client/http_request.hpp"
#include "client/idna.hpp"
#include "client/tls_stream.hpp"
#include "util/errors.hpp"
#include "util/go_quote.hpp"

namespace peerexit::client {

namespace http = boost::beast::http;

struct Transport::State {
  State(dialer::DialFunc d, std::chrono::nanoseconds limit) : dial(std::move(d)), head_limit(limit) {}
  dialer::DialFunc dial;
  std::chrono::nanoseconds head_limit;
  bool head_read = false;
  Request req;
  std::unique_ptr<BodyReader> req_body;
  std::shared_ptr<ByteStream> conn;
  std::unique_ptr<BufferedReader> conn_reader;
  Response resp;
  bool added_gzip = false;
  // Ends when the request writer does; empty while none was started.
  std::optional<Context> writer_done;
  std::optional<Error> write_err;
  bool abandoned = false;  // close() came before the connection stood
  // Ends with close(): a connect under way stops there.
  std::optional<Context> dialing;
};

namespace {

SteadyClock::time_point after(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return SteadyClock::time_point::max();
  auto now = SteadyClock::now();
  if (d >= std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - now))
    return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(d);
}

bool excluded(std::string_view key, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (key == n) return true;
  return false;
}

void append_fields(std::string& out, const Header& h, std::initializer_list<std::string_view> skip) {
  for (const auto& [k, vv] : h.fields()) {
    if (excluded(k, skip) || !valid_header_field_name(k)) continue;
    for (const auto& v : vv) out += k + ": " + clean_header_value(v) + "\r\n";
  }
}

std::string join_keys(const Header& h) {
  std::string out;
  for (const auto& [k, vv] : h.fields()) out += (out.empty() ? "" : ",") + k;
  return out;
}

}  // namespace

Result<std::string> request_head(const Request& req, bool add_gzip) {
  std::string ruri = req.url.request_uri();
  for (unsigned char c : ruri)
    if (c < 0x20 || c == 0x7f) return fail("net/http: can't write control character in Request.URL");
  std::string out = (req.method.empty() ? std::string("GET") : req.method) + " " + ruri + " HTTP/1.1\r\n";
  out += "Host: " + host_line(req.host.empty() ? req.url.host : req.host) + "\r\n";

  // An empty User-Agent field means: send none.
  std::string ua = req.header.has("User-Agent") ? req.header.get("User-Agent") : kDefaultUserAgent;
  if (!ua.empty()) out += "User-Agent: " + clean_header_value(ua) + "\r\n";

  bool has_body = req.chunked || req.content_length != 0;
  std::int64_t length = req.chunked ? -1 : (has_body ? req.content_length : 0);
  const std::vector<std::string> conn_first{req.header.get("Connection")};
  if (req.close && !header_values_contain_token(&conn_first, "close"))
    out += "Connection: close\r\n";
  bool send_length = false;
  if (!req.chunked) {
    if (length > 0) send_length = true;
    else if (length == 0 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH"))
      send_length = true;
  }
  if (send_length) out += "Content-Length: " + std::to_string(length) + "\r\n";
  else if (req.chunked) out += "Transfer-Encoding: chunked\r\n";
  if (req.chunked && !req.trailer.empty()) out += "Trailer: " + join_keys(req.trailer) + "\r\n";

  append_fields(out, req.header, {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"});
  if (add_gzip) out += "Accept-Encoding: gzip\r\n";
  out += "\r\n";
  return out;
}

namespace {

// Feeds the buffered bytes to `parser` until the head is complete, taking
// exactly the head off `in`.
awaitable<Status> read_head(BufferedReader& in, http::response_parser<http::empty_body>& parser) {
  for (;;) {
    auto data = in.buffered();
    boost::system::error_code pec;
    std::size_t n = 0;
    if (!data.empty()) n = parser.put(asio::const_buffer(data.data(), data.size()), pec);
    else pec = http::error::need_more;
    if (!pec && parser.is_header_done()) {
      in.consume(n);
      co_return Status{};
    }
    if (pec == http::error::header_limit)
      co_return fail("net/http: server response headers exceeded " + std::to_string(kMaxResponseHead) +
                     " bytes; aborted");
    if (pec && pec != http::error::need_more) co_return fail("malformed HTTP response: " + pec.message());
    in.consume(n);
    error_code ec;
    co_await in.fill(ec);
    if (ec == errc::eof) co_return fail(Error(in.buffered().empty() && n == 0 ? errc::eof : errc::unexpected_eof));
    if (ec) co_return fail(Error(ec));
  }
}

// What read_framing decided, as a body reader; a gzip body we asked for is
// inflated on the way.
void attach_body(BufferedReader& in, bool head, bool added_gzip, const Framing& fr, Response& r) {
  bool allowed = body_allowed_for_status(r.status);
  std::int64_t real = (head || !allowed) ? 0 : (fr.chunked ? -1 : fr.content_length);
  if (fr.chunked) {
    if (!head && allowed) r.body = make_chunked_reader(in, r.trailer);
  } else if (real > 0) {
    r.body = make_length_reader(in, real);
  } else if (real < 0 && r.close) {
    r.body = make_eof_reader(in);
  }
  bool has_body = !head && r.content_length != 0;
  if (!added_gzip || !has_body || !r.body) return;
  auto ce = r.header.get("Content-Encoding");
  bool gzip = ce.size() == 4;
  for (std::size_t i = 0; gzip && i < 4; ++i) gzip = std::tolower(static_cast<unsigned char>(ce[i])) == "gzip"[i];
  if (gzip) {
    r.body = make_gzip_reader(std::move(r.body));
    r.header.del("Content-Encoding");
    r.header.del("Content-Length");
    r.content_length = -1;
    r.uncompressed = true;
  }
}

}  // namespace

awaitable<Status> read_response(BufferedReader& in, const std::string& method, bool added_gzip, Response& r) {
  for (int informational = 0;;) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
    // The body is streamed, never held. (Not boost::none: Boost 1.74 compares
    // the length against an empty optional and refuses every length.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    if (auto st = co_await read_head(in, parser); !st) co_return st;

    const auto& msg = parser.get();
    r = Response{};
    r.status = static_cast<int>(msg.result_int());
    if (r.status >= 100 && r.status <= 199 && r.status != 101) {
      if (++informational > kMax1xxResponses) co_return fail("net/http: too many 1xx informational responses");
      continue;
    }
    r.proto_major = static_cast<int>(msg.version() / 10);
    r.proto_minor = static_cast<int>(msg.version() % 10);
    r.reason.assign(msg.reason().data(), msg.reason().size());
    r.request_method = method;
    for (const auto& f : msg) {
      auto name = f.name_string();
      auto value = f.value();
      r.header.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    Framing fr;
    if (auto st = read_framing(true, r.status, method, r.proto_major, r.proto_minor, r.header, r.trailer, fr); !st)
      co_return fail(st.error());
    r.content_length = fr.content_length;
    r.chunked = fr.chunked;
    r.close = fr.close;
    attach_body(in, method == "HEAD", added_gzip, fr, r);
    co_return Status{};
  }
}

namespace {

awaitable<void> copy_request_body(std::shared_ptr<Transport::State> st, error_code& ec) {
  auto& req = st->req;
  if (!st->req_body) co_return;
  if (req.chunked) {
    // Room for the size line in front of the data and CRLF behind it, so
    // each chunk goes out in one write.
    constexpr std::size_t kPrefix = 18;
    std::vector<char> buf(kPrefix + 32 * 1024 + 2);
    for (;;) {
      std::size_t n = co_await st->req_body->read_some(asio::buffer(buf.data() + kPrefix, buf.size() - kPrefix - 2), ec);
      if (ec == errc::eof) break;
      if (ec) co_return;
      char line[kPrefix + 1];
      int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
      std::memcpy(buf.data() + kPrefix - len, line, static_cast<std::size_t>(len));
      std::memcpy(buf.data() + kPrefix + n, "\r\n", 2);
      co_await st->conn->write_all(asio::buffer(buf.data() + kPrefix - len, static_cast<std::size_t>(len) + n + 2), ec);
      if (ec) co_return;
    }
    std::string tail = "0\r\n";
    append_fields(tail, req.trailer, {});
    tail += "\r\n";
    co_await st->conn->write_all(asio::buffer(tail), ec);
    co_return;
  }
  std::vector<char> buf(32 * 1024);
  for (;;) {
    std::size_t n = co_await st->req_body->read_some(asio::buffer(buf), ec);
    if (ec == errc::eof) {
      ec = {};
      co_return;
    }
    if (ec) co_return;
    co_await st->conn->write_all(asio::buffer(buf.data(), n), ec);
    if (ec) co_return;
  }
}

// The request goes out on a task of its own while the answer is read, so
// a target that answers before it has read the whole body is served.
awaitable<void> write_request(std::shared_ptr<Transport::State> st, std::string head) {
  error_code ec;
  co_await st->conn->write_all(asio::buffer(head), ec);
  if (!ec) co_await copy_request_body(st, ec);
  // The whole request is out: from now on the target has a bounded time to
  // begin its answer. (Not while the body is still going out: a long upload
  // to a target that reads it is no stuck target.)
  if (!ec && !st->head_read) st->conn->set_read_deadline(after(st->head_limit));
  if (ec) {
    st->write_err = Error(ec);
    // A request that cannot be finished leaves the connection unusable.
    st->conn->close();
  }
  st->writer_done->cancel();
}

}  // namespace

namespace {

// What the request must hold before anything is dialled.
Status check_request(const Request& r) {
  bool is_http = r.url.scheme == "http" || r.url.scheme == "https";
  if (is_http) {
    for (const auto& [k, vv] : r.header.fields()) {
      if (!valid_header_field_name(k)) return fail("net/http: invalid header field name " + go_quote(k));
      for (const auto& v : vv)
        if (!valid_header_field_value(v)) return fail("net/http: invalid header field value for " + go_quote(k));
    }
  }
  if (!is_http) return fail("unsupported protocol scheme " + go_quote(r.url.scheme));
  if (r.url.host.empty()) return fail("http: no Host in request URL");
  return {};
}

// Dials the URL's host (TLS on top for https), unless the exchange was
// abandoned meanwhile.
awaitable<Result<std::unique_ptr<ByteStream>>> connect_target(std::shared_ptr<Transport::State> st, const URL& url) {
  auto hostname = url.hostname();
  auto ascii = idna_ascii(hostname);
  if (ascii) hostname = *ascii;
  auto port = url.port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";

  st->dialing = Context::with_cancel(co_await asio::this_coro::executor);
  if (st->abandoned) st->dialing->cancel();
  auto conn = co_await st->dial(*st->dialing, "tcp", join_host_port(hostname, port));
  if (st->abandoned) {
    if (conn) (*conn)->close();
    co_return fail(Error(make_error_code(errc::closed), "the exchange was abandoned"));
  }
  if (!conn) co_return fail(conn.error());
  std::unique_ptr<ByteStream> c = std::move(*conn);
  if (url.scheme != "https") co_return std::move(c);
  // A target that accepts and then says nothing must not hold the
  // handshake for ever: it gets the same limit as a response head.
  c->set_read_deadline(after(st->head_limit));
  auto tls = co_await tls_handshake(std::move(c), hostname);
  if (!tls && tls.error().is(make_error_code(errc::timeout)))
    co_return fail(Error(tls.error().code(), "net/http: TLS handshake timeout"));
  if (!tls) co_return fail(tls.error());
  c = std::move(*tls);
  c->set_read_deadline(SteadyClock::time_point::max());
  co_return std::move(c);
}

}  // namespace

Transport::Transport(dialer::DialFunc dial, std::chrono::nanoseconds response_head_timeout)
    : st_(std::make_shared<State>(std::move(dial), response_head_timeout)) {}

Transport::~Transport() = default;

awaitable<Result<Response*>> Transport::RoundTrip(Request req, BufferedReader& body_source) {
  auto st = st_;
  st->req = std::move(req);
  auto& r = st->req;
  if (auto ok = check_request(r); !ok) co_return fail(ok.error());
  auto conn = co_await connect_target(st, r.url);
  if (!conn) co_return fail(conn.error());
  st->conn = std::move(*conn);
  st->conn_reader = std::make_unique<BufferedReader>(*st->conn);

  st->added_gzip = r.header.get("Accept-Encoding").empty() && r.header.get("Range").empty() && r.method != "HEAD";
  auto head = request_head(r, st->added_gzip);
  if (!head) co_return fail(head.error());
  if (r.chunked) st->req_body = make_chunked_reader(body_source, r.trailer);
  else if (r.content_length > 0) st->req_body = make_length_reader(body_source, r.content_length);

  auto ex = co_await asio::this_coro::executor;
  st->writer_done = Context::with_cancel(ex);
  asio::co_spawn(ex, write_request(st, std::move(*head)), asio::detached);

  auto read = co_await read_response(*st->conn_reader, r.method, st->added_gzip, st->resp);
  // The body that follows is relayed without a limit of ours.
  st->head_read = true;
  st->conn->set_read_deadline(SteadyClock::time_point::max());
  if (!read) {
    if (st->write_err) co_return fail(*st->write_err);
    if (read.error().is(make_error_code(errc::timeout)))
      co_return fail(Error(read.error().code(), "net/http: timeout awaiting response headers"));
    co_return fail(read.error());
  }
  co_return &st->resp;
}

void Transport::close() {
  st_->abandoned = true;
  if (st_->dialing) st_->dialing->cancel();
  if (st_->conn) st_->conn->close();
}

awaitable<void> Transport::wait() {
  auto st = st_;
  if (st->writer_done) co_await st->writer_done->wait();
  st->resp.body.reset();
}

}  // namespace peerexit::client
