/*
 * Turns IP address text into 16 bytes and back, and parses bounded unsigned decimals. parse_ip
 * chooses the IPv4 or IPv6 parser by whichever separator comes first, and both give the same
 * 16-byte shape, with IPv4 held as ::ffff:a.b.c.d. is_v4_mapped recognises that shape, and
 * format_ip6 uses it to choose the dotted form. No state is kept between calls; bad input comes
 * back as nullopt or an error Result.
 */
#include "multiaddr/text.hpp"

#include <cstdio>

#include "util/go_quote.hpp"

namespace peerexit::multiaddr::text {
namespace {

// Four decimal fields, each 0-255 without leading zeros.
bool parse_ip4_fields(std::string_view s, std::uint8_t* out) {
  int fields = 0;
  int val = 0;
  int digits = 0;
  // Runs one step past the end so that the last field is closed by the same code as a field ended
  // by a dot.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      // An empty field ("1..2.3") fails here, and so does a fifth one, before it could be written
      // past the four bytes of out.
      if (digits == 0 || fields == 4) return false;
      out[fields++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
      continue;
    }
    const char c = s[i];
    if (c < '0' || c > '9') return false;
    if (digits == 1 && val == 0) return false;  // leading zero
    val = val * 10 + (c - '0');
    if (val > 255) return false;
    ++digits;
  }
  return fields == 4;
}

// Fills ip from the left, two bytes per group, and keeps in ellipsis the byte offset where "::"
// stood. The gap is opened only at the end, once the number of groups is known.
bool parse_ip6(std::string_view s, std::array<std::uint8_t, 16>& ip) {
  ip.fill(0);
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const char c = s[off];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      acc = (acc << 4) + static_cast<std::uint32_t>(d);
      // off is the index of the current digit, so 4 means a fifth digit in the group.
      if (off > 3 || acc > 0xffff) return false;
    }
    if (off == 0) return false;
    if (off < s.size() && s[off] == '.') {
      // An embedded IPv4 address takes the last 32 bits.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      // s still starts at the first decimal field, because the digits scanned as hex above have
      // not been removed.
      if (!parse_ip4_fields(s, ip.data() + i)) return false;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<std::uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // Refusing a single trailing colon here also guarantees that s[0] exists after the colon is
    // removed.
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    // For "1::2", i is 4 and ellipsis is 2, so n is 12: bytes 2-3 move to 14-15, then bytes 2-13
    // are cleared. Moving from the top down keeps a byte from being overwritten before it is
    // copied.
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return false;  // "::" must stand for at least one zero field
  }
  return true;
}

void append_hex16(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x", v);
  out += buf;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_ip(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::array<std::uint8_t, 16> ip{};
      ip[10] = ip[11] = 0xff;
      if (!parse_ip4_fields(s, ip.data() + 12)) return std::nullopt;
      return ip;
    }
    if (c == ':') {
      std::array<std::uint8_t, 16> ip{};
      if (!parse_ip6(s, ip)) return std::nullopt;
      return ip;
    }
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

bool is_v4_mapped(std::span<const std::uint8_t, 16> ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[10] == 0xff && ip[11] == 0xff;
}

std::string format_ip4(std::span<const std::uint8_t, 4> ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::string format_ip6(std::span<const std::uint8_t, 16> ip) {
  if (is_v4_mapped(ip)) return "::ffff:" + format_ip4(ip.subspan<12, 4>());
  auto group = [&](int i) { return static_cast<unsigned>(ip[2 * i] << 8 | ip[2 * i + 1]); };
  // The longest run of at least two zero groups (the first on a tie) is "::".
  int zero_start = -1;
  // Starting at 1 makes a single zero group too short to be replaced.
  int zero_len = 1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    if (j - i > zero_len) {
      zero_start = i;
      zero_len = j - i;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      i += zero_len - 1;
      continue;
    }
    // "::" already ends in a colon. In 2001:db8::1, zero_start is 2 and zero_len is 5, so group 7
    // follows without another.
    if (i > 0 && i != zero_start + zero_len) out += ':';
    append_hex16(out, group(i));
  }
  return out;
}

Result<std::uint64_t> parse_uint(std::string_view s, unsigned bits) {
  auto err = [&](const char* why) {
    return fail("strconv.ParseUint: parsing " + go_quote(s) + ": " + why);
  };
  if (s.empty()) return err("invalid syntax");
  const std::uint64_t max = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // The smallest n for which n * 10 no longer fits in 64 bits.
  const std::uint64_t cutoff = ~std::uint64_t{0} / 10 + 1;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return err("invalid syntax");
    if (n >= cutoff) return err("value out of range");
    n *= 10;
    const std::uint64_t n1 = n + static_cast<std::uint64_t>(c - '0');
    // n1 < n catches the addition wrapping around. With 16 bits, "70000" passes at 7000 and fails
    // at 70000, above the maximum of 65535.
    if (n1 < n || n1 > max) return err("value out of range");
    n = n1;
  }
  return n;
}

}  // namespace peerexit::multiaddr::text
