/*
 * Turns the bytes of a request head into a Request, and decides from header fields how the body of
 * a request or response is delimited. RequestHeadParser::put feeds a Beast parser until the head
 * is complete; request() then copies method, target and fields out, splits the target with
 * parse_request_uri and hands the header to read_framing. That function edits the header in place
 * while filling Framing, so its steps depend on their order. Failures come back as Status or
 * Result values carrying a message.
 */
#include "client/http_request.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <limits>

#include "util/errors.hpp"
#include "util/go_quote.hpp"

namespace peerexit::client {

namespace http = boost::beast::http;

namespace {

// An empty list gives "[]"; otherwise the quoted items are separated by single spaces.
std::string quote_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + go_quote(v[i]);
  return out + "]";
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Only checks that each "%" is followed by two hex digits; nothing is decoded, so callers store
// the text as it was received. For "/a%2" the "%" is at index 2 and 2 + 2 >= 4, so it fails and
// quotes "%2".
Status check_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
      auto bad = s.substr(i, 3);
      return fail("invalid URL escape " + go_quote(bad));
    }
  }
  return {};
}

Status parse_authority(std::string_view auth, URL& u) {
  // Whatever precedes the last "@" is dropped and never reaches the URL.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    // A bracketed host has colons of its own, so the port is looked for only after the "]". What
    // follows must be empty or ":" and digits; a bare ":" passes.
    auto close = auth.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    auto port = auth.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
      return fail("invalid port " + go_quote(port) + " after host");
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    auto port = auth.substr(colon);
    if (port.find_first_not_of("0123456789", 1) != std::string_view::npos)
      return fail("invalid port " + go_quote(port) + " after host");
  }
  // The loop variable is unsigned so that bytes from 0x80 up pass; as signed chars they would be
  // negative and count as <= ' '.
  for (unsigned char c : auth)
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
        c == '\\' || c == '^' || c == '`')
      return fail("invalid character " + go_quote(std::string(1, static_cast<char>(c))) + " in host name");
  if (auto st = check_escapes(auth); !st) return st;
  u.host.assign(auth);
  return {};
}

}  // namespace

Result<URL> parse_request_uri(std::string_view raw) {
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme.assign(raw.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme but no slash, as in "mailto:x", the remainder is kept whole as opaque; without a
  // scheme the target is refused.
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque.assign(rest);
      return u;
    }
    return fail("invalid URI for request");
  }
  if (!u.scheme.empty() && rest.starts_with("//")) {
    auto auth = rest.substr(2);
    auto slash = auth.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    if (auto st = parse_authority(auth.substr(0, slash), u); !st) return fail(st.error());
  }
  if (auto st = check_escapes(rest); !st) return fail(st.error());
  u.path.assign(rest);
  return u;
}

std::string clean_header_value(std::string_view v) {
  std::string out(v);
  // Line breaks are replaced before trimming, so one at either end is trimmed away too: "a\r\n"
  // becomes "a".
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  auto b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  auto e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

bool body_allowed_for_status(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// An HTTP/1.0 message returns before the removal step, so its Connection field stays even when
// remove_close_header is set.
bool should_close(int major, int minor, Header& header, bool remove_close_header) {
  if (major < 1) return true;
  auto* conn = header.values("Connection");
  bool has_close = header_values_contain_token(conn, "close");
  if (major == 1 && minor == 0) return has_close || !header_values_contain_token(conn, "keep-alive");
  if (has_close && remove_close_header) header.del("Connection");
  return has_close;
}

namespace {

// A blank value gives -1, meaning no length. The limit of 18 digits keeps the largest value, 10^18
// - 1, below the int64 maximum, so stoll cannot overflow; signs are refused by the digit check.
Result<std::int64_t> parse_content_length(std::string_view cl) {
  cl = trim_ows(cl);
  if (cl.empty()) return -1;
  if (cl.size() > 18 || cl.find_first_not_of("0123456789") != std::string_view::npos)
    return fail("bad Content-Length " + go_quote(cl));
  return static_cast<std::int64_t>(std::stoll(std::string(cl)));
}

// Transfer-Encoding comes off the header; from HTTP/1.1 on it must be a
// single "chunked" (anything else is a smuggling risk), which then
// outranks Content-Length.
Status take_transfer_encoding(bool at_least_11, Header& header, Framing& out) {
  auto* te = header.values("Transfer-Encoding");
  if (te == nullptr) return {};
  // Copied because `te` points into the header, and the field is deleted next while its values are
  // still needed for the checks and messages.
  auto raw = *te;
  header.del("Transfer-Encoding");
  if (!at_least_11) return {};
  if (raw.size() != 1) return fail("too many transfer encodings: " + quote_list(raw));
  // The whole value is compared, so a single field reading "gzip, chunked" is refused as well.
  if (!equal_fold(raw[0], "chunked")) return fail("unsupported transfer encoding: " + go_quote(raw[0]));
  header.del("Content-Length");
  out.chunked = true;
  return {};
}

// Moves the names a chunked body's Trailer field announces into `trailer`
// (values to come). Framing fields cannot be trailers.
Status declare_trailer(Header& header, Header& trailer) {
  auto* announced = header.values("Trailer");
  if (announced == nullptr) return {};
  auto names = *announced;
  header.del("Trailer");
  for (const auto& v : names) {
    std::string_view rest = v;
    // "X-A, X-B" declares two names. Blank entries are skipped, so a doubled or trailing comma
    // does no harm.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto key = Header::canonical_key(trim_ows(rest.substr(0, comma)));
      if (!key.empty()) {
        if (key == "Transfer-Encoding" || key == "Trailer" || key == "Content-Length")
          return fail("bad trailer key " + go_quote(key));
        trailer.declare(key);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return {};
}

}  // namespace

Status read_framing(bool is_response, int status, std::string_view method, int major, int minor, Header& header,
                   Header& trailer, Framing& out) {
  out = Framing{};
  // Version 0.0 is treated as 1.1.
  if (major == 0 && minor == 0) major = 1, minor = 1;
  bool at_least_11 = major > 1 || (major == 1 && minor >= 1);

  // This has to come before the Content-Length checks: chunked deletes that field, so conflicting
  // lengths beside it are not an error.
  if (auto st = take_transfer_encoding(at_least_11, header, out); !st) return st;

  std::int64_t real = 0;
  // Repeated lengths must agree as text after trimming: "5" and "5" collapse into one field, "5"
  // and "05" fail.
  if (auto* cls = header.values("Content-Length"); cls && cls->size() > 1) {
    auto first = std::string(trim_ows((*cls)[0]));
    for (std::size_t i = 1; i < cls->size(); ++i)
      if (trim_ows((*cls)[i]) != first)
        return fail("http: message cannot contain multiple Content-Length headers; got " + quote_list(*cls));
    header.set("Content-Length", first);
  }
  bool no_body = (is_response && method == "HEAD") || status / 100 == 1 || status == 204 || status == 304;
  if (no_body) {
    real = 0;
  } else if (out.chunked) {
    real = -1;
  } else {
    auto* cls = header.values("Content-Length");
    std::string cl = cls && cls->size() == 1 ? std::string(trim_ows((*cls)[0])) : std::string();
    if (!cl.empty()) {
      auto n = parse_content_length(cl);
      if (!n) return fail(n.error());
      real = *n;
    } else {
      header.del("Content-Length");
      // A response without a length runs until the connection ends, whereas a request without one
      // has no body.
      real = is_response ? -1 : 0;
    }
  }

  // A HEAD response has no body, but its Content-Length is still reported, or -1 if absent. `real`
  // stays 0, so the missing length does not force a close below.
  if (is_response && method == "HEAD") {
    auto n = parse_content_length(header.get("Content-Length"));
    if (!n) return fail(n.error());
    out.content_length = *n;
  } else {
    out.content_length = real;
  }

  if (out.chunked) {
    if (auto st = declare_trailer(header, trailer); !st) return st;
  }
  out.close = should_close(major, minor, header, is_response);
  // Only the end of the connection can mark the end of such a body, so the connection cannot be
  // kept for another message.
  if (is_response && real == -1 && !out.chunked && body_allowed_for_status(status)) out.close = true;
  return {};
}

struct RequestHeadParser::Impl {
  http::request_parser<http::empty_body> parser;
  std::size_t consumed = 0;  // the parser may take the head in pieces
  bool done = false;
};

RequestHeadParser::RequestHeadParser(std::size_t limit) : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(static_cast<std::uint32_t>(limit));
  // Bodies are streamed past the parser: no limit on the length announced.
  // (Not boost::none: Boost 1.74 then refuses every announced length.)
  impl_->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Without eager parsing the parser stops at the end of the head, so `consumed` ends up as
  // exactly the head's length.
  impl_->parser.eager(false);
}

RequestHeadParser::~RequestHeadParser() = default;

Result<std::size_t> RequestHeadParser::put(std::string_view data) {
  if (impl_->done) return fail("request head already complete");
  if (data.size() < impl_->consumed) return fail("request head data went missing");
  // The caller passes the whole buffer again each time, so bytes the parser took earlier are
  // skipped. If it took 30 of 50 bytes and 80 arrive next, it sees the last 50. The size check
  // above keeps remove_prefix within range.
  data.remove_prefix(impl_->consumed);
  boost::system::error_code ec;
  std::size_t n = data.empty() ? 0 : impl_->parser.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  // Added before the error is looked at, because need_more can come with some bytes already taken.
  impl_->consumed += n;
  if (data.empty() || ec == http::error::need_more) return std::size_t{0};
  if (ec) return fail("malformed HTTP request: " + ec.message());
  if (!impl_->parser.is_header_done()) return std::size_t{0};
  impl_->done = true;
  return impl_->consumed;
}

Result<Request> RequestHeadParser::request() {
  if (!impl_->done) return fail("request head incomplete");
  const auto& msg = impl_->parser.get();
  Request req;
  req.method.assign(msg.method_string().data(), msg.method_string().size());
  req.request_uri.assign(msg.target().data(), msg.target().size());
  // Beast holds the version as one number: 11 means 1.1.
  req.proto_major = static_cast<int>(msg.version() / 10);
  req.proto_minor = static_cast<int>(msg.version() % 10);

  // CONNECT's target is a bare authority (host:port), never a URL.
  bool just_authority = req.method == "CONNECT" && !req.request_uri.starts_with("/");
  // Without the prefix, "example.com:443" would parse as the scheme "example.com" with the opaque
  // part "443". The borrowed scheme is cleared again afterwards.
  auto url = parse_request_uri(just_authority ? "http://" + req.request_uri : req.request_uri);
  if (!url) return fail(url.error());
  req.url = std::move(*url);
  if (just_authority) req.url.scheme.clear();

  for (const auto& f : msg) {
    auto name = f.name_string();
    auto value = f.value();
    req.header.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  if (auto* hosts = req.header.values("Host"); hosts && hosts->size() > 1) return fail("too many Host headers");
  // The host of an absolute target wins over the Host field, which then leaves the header so that
  // req.host is the one place holding it.
  req.host = !req.url.host.empty() ? req.url.host : req.header.get("Host");
  req.header.del("Host");

  if (auto* pragma = req.header.values("Pragma");
      pragma && !pragma->empty() && (*pragma)[0] == "no-cache" && !req.header.has("Cache-Control"))
    req.header.set("Cache-Control", "no-cache");

  Framing framing;
  // The 200 is a neutral status that rules out no body. Passing false for is_response also leaves
  // the Connection field in the header.
  if (auto st = read_framing(false, 200, req.method, req.proto_major, req.proto_minor, req.header, req.trailer,
                            framing);
      !st)
    return fail(st.error());
  req.content_length = framing.content_length;
  req.chunked = framing.chunked;
  req.close = framing.close;
  return req;
}

}  // namespace peerexit::client
