#pragma once
// One proxied HTTP/1.1 request as the intake parsed it. The forwarding path
// and the tunnel work on it; neither hands it to the dialer, which sees only
// a host, a port and an address family. Nothing here does I/O: the body
// stays on the stream.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace peerexit::client {

// Header fields keyed by canonical name ("content-type" -> "Content-Type"),
// each name with its values in arrival order. Iteration is sorted by name,
// which is the order in which fields are written out.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // First letter and every letter after a hyphen upper case, the rest lower
  // case. A name holding a byte that cannot appear in a field name is
  // returned unchanged.
  static std::string canonical_key(std::string_view name);
  // True when canonical_key(name) == name.
  static bool is_canonical(std::string_view name);

  // The first value, or "" when the field is absent.
  std::string get(std::string_view name) const;
  // The field's values, or nullptr when absent.
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const;
  void add(std::string_view name, std::string value);
  void set(std::string_view name, std::string value);
  // Removes the field with all its values.
  void del(std::string_view name);
  // A field with no values (a trailer announced but not yet received).
  void declare(std::string_view name);

  bool empty() const { return fields_.empty(); }
  const Map& fields() const { return fields_; }
  Map& fields() { return fields_; }

 private:
  Map::const_iterator find(std::string_view name) const;
  // The field's values, the field made (with none) when absent.
  std::vector<std::string>& slot(std::string_view name);

  Map fields_;
};

// True when a comma-separated field value list holds `token` (compared
// without regard to case), as "Connection: keep-alive, close" holds "close".
bool header_values_contain_token(const std::vector<std::string>* values, std::string_view token);
bool valid_header_field_name(std::string_view name);
// Without leading and trailing spaces and tabs.
std::string_view trim_ows(std::string_view s);
// Equal when compared without regard to ASCII case.
bool equal_fold(std::string_view a, std::string_view b);
// No control bytes other than horizontal tab.
bool valid_header_field_value(std::string_view value);

struct URL {
  std::string scheme;  // lower case; empty for origin form and CONNECT authority
  std::string opaque;  // "scheme:rest" without "//"
  std::string host;    // host or host:port, IPv6 literals in brackets
  std::string path;    // as received (escaped form)
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it

  // Host without port and brackets.
  std::string hostname() const;
  // Port text after the host's last ":", or "".
  std::string port() const;
  // Path and query as written on a request line ("/" for an empty path).
  std::string request_uri() const;
  std::string string() const;
};

struct Request {
  std::string method;
  URL url;
  std::string request_uri;  // the request target exactly as received
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;  // the URL's host, else the first Host field
  // Body framing: a length (0 = no body), or chunked (length -1).
  std::int64_t content_length = 0;
  bool chunked = false;
  bool close = false;
  // Trailer fields announced by a chunked body; their values arrive after
  // the last chunk.
  Header trailer;
};

}  // namespace peerexit::client
