/*
 * Writes integers as groups of seven bits, lowest group first, with the top bit of a byte set
 * while more follow, and reads them back. Both decoders share one loop and differ in the length
 * limit and in whether padded forms are refused. Failure gives an empty optional, and the reason
 * is stored if the caller passed a pointer.
 */
#include "multiformats/varint.hpp"

namespace peerexit::varint {

std::size_t size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void append(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    // For 300 this writes AC, and the remaining 300 >> 7 = 2 ends the loop as the byte 02.
    out.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::vector<std::uint8_t> encode(std::uint64_t v) {
  std::vector<std::uint8_t> out;
  append(out, v);
  return out;
}

namespace {

std::optional<Decoded> decode_impl(std::span<const std::uint8_t> in, std::size_t max_len,
                                   bool minimal, DecodeError* why) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < in.size() && i < max_len; ++i) {
    const std::uint8_t b = in[i];
    // The last permitted byte may only hold the bits that still fit.
    const unsigned shift = static_cast<unsigned>(7 * i);
    if (i == max_len - 1) {
      // With ten bytes the last has shift 63 and room for one bit; with nine it has shift 56 and
      // room for seven.
      const unsigned room = (max_len == kMaxLen) ? 64 - shift : 63 - shift;
      if (b >= 0x80 || (b >> room) != 0) {
        if (why) *why = DecodeError::overflow;
        return std::nullopt;
      }
    }
    value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      // A final zero byte adds nothing: 81 00 is 1 again, while a lone 00 is a valid zero.
      if (minimal && i > 0 && b == 0) {
        if (why) *why = DecodeError::not_minimal;
        return std::nullopt;
      }
      return Decoded{value, i + 1};
    }
  }
  if (why) *why = in.size() >= max_len ? DecodeError::overflow : DecodeError::truncated;
  return std::nullopt;
}

}  // namespace

std::optional<Decoded> decode(std::span<const std::uint8_t> in, DecodeError* why) {
  return decode_impl(in, kMaxLen, false, why);
}

std::optional<Decoded> decode_multiformat(std::span<const std::uint8_t> in, DecodeError* why) {
  return decode_impl(in, 9, true, why);
}

std::string_view multiformat_error_text(DecodeError e) {
  switch (e) {
    case DecodeError::truncated: return "varints malformed, could not reach the end";
    case DecodeError::overflow: return "varints larger than uint63 not supported";
    case DecodeError::not_minimal: return "varint not minimally encoded";
  }
  return "varint error";
}

}  // namespace peerexit::varint
