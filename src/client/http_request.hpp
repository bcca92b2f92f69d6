#pragma once
// Reading one proxied request head, the way a standard HTTP/1.1 server
// reads it: request line, header fields with canonical names, the host,
// the Pragma/Cache-Control fix, the close flag and the body framing. Pure
// parsing with no I/O, so it can be fuzzed on its own.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "client/request.hpp"
#include "util/result.hpp"

namespace peerexit::client {

// The intake sets a bound on the head so a server cannot make it buffer
// without end; a standard server's default is the same 1 MiB.
inline constexpr std::size_t kMaxRequestHead = 1 << 20;

class RequestHeadParser {
 public:
  explicit RequestHeadParser(std::size_t limit = kMaxRequestHead);
  ~RequestHeadParser();
  RequestHeadParser(const RequestHeadParser&) = delete;
  RequestHeadParser& operator=(const RequestHeadParser&) = delete;

  // Feed everything received so far, always from the head's first byte.
  // Returns 0 while the head is incomplete, else the head's length in bytes
  // (the body, if any, starts right after), or the reason it is malformed.
  Result<std::size_t> put(std::string_view data);

  // Once put() has returned a length: the request it describes.
  Result<Request> request();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a request target as a request URI: absolute form
// ("http://host:port/path?query") or origin form ("/path?query").
Result<URL> parse_request_uri(std::string_view raw);

// Framing of a message from its header fields, as a standard HTTP/1.1
// reader decides it. Removes Transfer-Encoding (and Content-Length when
// chunked) and, for a chunked body, moves the announced "Trailer" names
// into `trailer`.
struct Framing {
  std::int64_t content_length = 0;  // -1: chunked, or until the end of data
  bool chunked = false;
  bool close = false;
};
Status read_framing(bool is_response, int status, std::string_view request_method, int major, int minor,
                   Header& header, Header& trailer, Framing& out);

// "Connection: close" (or HTTP/1.0 without keep-alive) means close;
// remove_close_header drops the Connection field of an HTTP/1.1 message.
bool should_close(int major, int minor, Header& header, bool remove_close_header);

bool body_allowed_for_status(int status);

// A field value as it is written out: CR and LF become spaces, leading and
// trailing blanks go.
std::string clean_header_value(std::string_view v);

}  // namespace peerexit::client
