#include "util/duration.hpp"

#include <cstdint>

namespace peerexit {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

// Quotes a text for an error message: printable ASCII as is (with \" and
// \\ escaped), every other byte of the offending rune as \xNN. Error texts
// only need to be unambiguous, not pretty.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

tl::unexpected<Error> invalid(std::string_view orig) {
  return fail("time: invalid duration " + quote(orig));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false when the number passes 2^63.
bool leading_int(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (x > kMagnitudeLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMagnitudeLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction. Digits past what fits in 63 bits are
// skipped: they cannot change a nanosecond count anyway.
void leading_fraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  x = 0;
  scale = 1;
  for (; i < s.size() && is_digit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unit_value(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// Writes v / 10^prec's fraction digits (without trailing zeros, and without
// the point when the fraction is zero) in front of `w`; returns v / 10^prec.
std::uint64_t format_fraction(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void format_int(char* buf, std::size_t& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid(orig);

  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid(orig);

    std::uint64_t v = 0;
    const std::size_t before_int = s.size();
    if (!leading_int(s, v)) return invalid(orig);
    const bool pre = before_int != s.size();

    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      leading_fraction(s, f, scale);
      post = before_frac != s.size();
    }
    if (!pre && !post) return invalid(orig);  // e.g. ".s"

    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !is_digit(s[i])) ++i;
    if (i == 0) return fail("time: missing unit in duration " + quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const std::uint64_t unit = unit_value(u);
    if (unit == 0) {
      return fail("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    }

    if (v > kMagnitudeLimit / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // Doubles keep fractions of an hour exact to the nanosecond: the
      // added part is at most 3.6e12.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit) / scale));
      if (v > kMagnitudeLimit) return invalid(orig);
    }
    d += v;
    if (d > kMagnitudeLimit) return invalid(orig);
  }
  if (neg) {
    // Two's complement negation also maps 2^63 onto INT64_MIN.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~d + 1)};
  }
  if (d > kMagnitudeLimit - 1) return invalid(orig);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(d)};
}

std::string format_duration(std::chrono::nanoseconds d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  std::size_t w = sizeof buf;

  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = ~u + 1;

  if (u < kSecond) {
    // Below a second one number in the largest fitting unit: 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < kMicrosecond) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN, UTF-8 C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = format_fraction(buf, w, u, prec);
    format_int(buf, w, u);
  } else {
    buf[--w] = 's';
    u = format_fraction(buf, w, u, 9);
    format_int(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      format_int(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        format_int(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace peerexit
