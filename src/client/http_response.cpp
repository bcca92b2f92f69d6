#include "client/http_response.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/http_request.hpp"
#include "util/errors.hpp"

namespace peerexit::client {
namespace {

// The most one read of the body takes.
constexpr std::size_t kBodyBuffer = 32 * 1024;

class Writer {
 public:
  explicit Writer(ByteStream& out) : out_(out) {}
  awaitable<bool> put(std::string_view s) {
    if (ec_) co_return false;
    co_await out_.write_all(asio::const_buffer(s.data(), s.size()), ec_);
    co_return !ec_;
  }
  error_code error() const { return ec_; }

 private:
  ByteStream& out_;
  error_code ec_;
};

// Sorted by name, one line per value, four writes per line; names that are
// not tokens are dropped.
awaitable<bool> write_fields(Writer& w, const Header& h, bool skip_framing) {
  for (const auto& [k, vv] : h.fields()) {
    if (skip_framing && (k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer")) continue;
    if (!valid_header_field_name(k)) continue;
    for (const auto& v : vv) {
      auto value = clean_header_value(v);
      for (std::string_view part : {std::string_view(k), std::string_view(": "), std::string_view(value),
                                    std::string_view("\r\n")})
        if (!co_await w.put(part)) co_return false;
    }
  }
  co_return true;
}

bool should_send_length(bool chunked, std::int64_t length, const std::string& method) {
  if (chunked) return false;
  if (length > 0) return true;
  if (length < 0) return false;
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Copies the body: as chunks, or as it comes up to `length` (when not
// negative), which it must then fill exactly.
awaitable<Status> write_body(Writer& w, BodyReader& body, bool chunked, std::int64_t length) {
  // Reads never ask for more than a known length, so a short body needs no
  // more room than it has; nothing is zero-filled, reads fill what is used.
  std::size_t size = kBodyBuffer;
  if (!chunked && length >= 0) size = static_cast<std::size_t>(std::min<std::int64_t>(length, kBodyBuffer));
  if (size == 0) co_return Status{};
  auto buf = std::make_unique_for_overwrite<char[]>(size);
  std::int64_t copied = 0;
  char size_line[24];
  for (;;) {
    std::size_t want = size;
    if (!chunked && length >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(length - copied, want));
    if (want == 0) break;
    error_code ec;
    std::size_t n = co_await body.read_some(asio::buffer(buf.get(), want), ec);
    if (ec == errc::eof) break;
    if (ec) co_return fail(Error(ec));
    copied += static_cast<std::int64_t>(n);
    if (chunked) {
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      co_await w.put(size_line);
      co_await w.put(std::string_view(buf.get(), n));
      co_await w.put("\r\n");
    } else {
      co_await w.put(std::string_view(buf.get(), n));
    }
    if (w.error()) co_return fail(Error(w.error()));
  }
  if (!chunked && length >= 0 && copied != length)
    co_return fail("http: ContentLength=" + std::to_string(length) + " with Body length " + std::to_string(copied));
  co_return Status{};
}

}  // namespace

awaitable<Status> write_response(Response& resp, ByteStream& out) {
  Writer w(out);
  char status[32];
  std::snprintf(status, sizeof status, "HTTP/%d.%d %03d ", resp.proto_major, resp.proto_minor, resp.status);
  std::string line = status + resp.reason + "\r\n";
  co_await w.put(line);

  bool at_least_11 = resp.proto_major > 1 || (resp.proto_major == 1 && resp.proto_minor >= 1);
  std::int64_t length = resp.content_length;
  bool close = resp.close;
  // Without a length or chunking, only the end of the connection can mark
  // the end of an HTTP/1.1 body.
  if (length == -1 && !close && at_least_11 && !resp.chunked && !resp.uncompressed) close = true;

  bool to_head = resp.request_method == "HEAD";
  bool chunked = resp.chunked && at_least_11;
  BodyReader* body = to_head ? nullptr : resp.body.get();
  if (chunked) length = -1;

  const std::vector<std::string> conn_first{resp.header.get("Connection")};
  if (close && !header_values_contain_token(&conn_first, "close")) co_await w.put("Connection: close\r\n");
  bool sent_length = should_send_length(chunked, length, resp.request_method);
  if (sent_length) {
    co_await w.put("Content-Length: ");
    co_await w.put(std::to_string(length) + "\r\n");
  } else if (chunked) {
    co_await w.put("Transfer-Encoding: chunked\r\n");
  }
  if (chunked && !resp.trailer.empty()) {
    std::string names;
    for (const auto& [k, vv] : resp.trailer.fields()) names += (names.empty() ? "" : ",") + k;
    co_await w.put("Trailer: " + names + "\r\n");
  }
  co_await write_fields(w, resp.header, true);
  if (length == 0 && !chunked && !sent_length && body_allowed_for_status(resp.status))
    co_await w.put("Content-Length: 0\r\n");
  co_await w.put("\r\n");
  if (w.error()) co_return fail(Error(w.error()));

  if (body) {
    if (auto st = co_await write_body(w, *body, chunked, length); !st) co_return st;
  }
  // A chunked answer that may not carry a body (204, 304) still gets its
  // last chunk, so the framing it announced holds.
  if (chunked && !to_head) {
    co_await w.put("0\r\n");
    co_await write_fields(w, resp.trailer, false);
    co_await w.put("\r\n");
  }
  if (w.error()) co_return fail(Error(w.error()));
  co_return Status{};
}

}  // namespace peerexit::client
