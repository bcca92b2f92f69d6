#pragma once
// One proxied HTTP/1.1 request as the intake parsed it. The forwarding path
// and the tunnel work on it; neither hands it to the dialer, which sees only
// a host, a port and an address family. Nothing here does I/O: the body
// stays on the stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace peerexit::client {
namespace detail {

// The bytes a field name may hold (RFC 9110 token): checked on every
// lookup of a name from outside, one table load per byte.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = t[static_cast<std::size_t>(c - 32)] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

}  // namespace detail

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
  static constexpr bool is_canonical(std::string_view name) {
    bool upper = true;
    bool same = true;
    for (char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      // canonical_key leaves a name holding a non-token byte as it is.
      if (!detail::kTokenChars[c]) return true;
      if (static_cast<unsigned>(c - (upper ? 'a' : 'A')) < 26u) same = false;
      upper = c == '-';
    }
    return same;
  }

  // A field name to look up. A string literal is the code's own name and is
  // checked to be canonical when compiled, so lookups of it skip the check
  // at run time; any other name is checked when it is not found as written.
  class Key {
   public:
    Key(std::string_view name) : name_(name) {}
    Key(const std::string& name) : name_(name) {}
    template <std::size_t N>
    consteval Key(const char (&name)[N]) : name_(name, N - 1), canonical_(true) {
      if (!is_canonical(name_)) throw "a header name literal must be canonical (\"Content-Type\")";
    }
    std::string_view name() const { return name_; }
    bool canonical() const { return canonical_ || is_canonical(name_); }

   private:
    std::string_view name_;
    bool canonical_ = false;
  };

  // The first value, or "" when the field is absent.
  std::string get(Key name) const;
  // The field's values, or nullptr when absent.
  const std::vector<std::string>* values(Key name) const;
  bool has(Key name) const;
  void add(Key name, std::string value);
  void set(Key name, std::string value);
  // Removes the field with all its values.
  void del(Key name);
  // A field with no values (a trailer announced but not yet received).
  void declare(Key name);

  bool empty() const { return fields_.empty(); }
  const Map& fields() const { return fields_; }
  Map& fields() { return fields_; }

 private:
  Map::const_iterator find(Key name) const;
  // The field's values, the field made (with none) when absent.
  std::vector<std::string>& slot(Key name);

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
