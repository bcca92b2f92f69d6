/*
 * Quotes any bytes by peeling one code point at a time off the front of the text: decode_rune
 * tells how many bytes it spans, and a table search decides whether it goes out as it is or as an
 * escape. Each pass consumes at least one byte, so the loop also ends on malformed input.
 */
#include "util/go_quote.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace peerexit {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// Must stay sorted and free of overlaps, because is_printable searches it by halves.
constexpr Range kPrintable[] = {
#include "util/printable_ranges.inc"
};

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the start of s. Returns width 1 with
// kRuneError for anything malformed: overlong forms, surrogates, values past
// U+10FFFF, truncated or bad continuation bytes.
std::pair<char32_t, std::size_t> decode_rune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Read without a size check, so s must not be empty; go_quote's loop condition sees to that.
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    width = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    width = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    width = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < width) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  // For C3 A9 the lead byte leaves 3, and (3 << 6) | 0x29 gives U+00E9 with width 2.
  r = (r << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < width; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, width};
}

void append_hex(std::string& out, char32_t v, int digits) {
  // Highest digit first: 4 digits start at shift 12, so 0x2028 comes out as "2028".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool is_printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts beyond r, so only the one before it can contain r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return r <= std::prev(it)->hi;
}

std::string go_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    auto [r, width] = decode_rune(text);
    const std::string_view seq = text.substr(0, width);
    text.remove_prefix(width);
    // The width tells a bad byte from a real U+FFFD in the text, which is three bytes long and
    // must not be escaped as \x.
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      append_hex(out, static_cast<unsigned char>(seq[0]), 2);
      continue;
    }
    // Tested before is_printable, which accepts both characters and would let them through
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += seq;
      continue;
    }
    if (is_printable(r)) {
      out += seq;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          append_hex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          append_hex(out, r, 4);
        } else {
          out += "\\U";
          append_hex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace peerexit
