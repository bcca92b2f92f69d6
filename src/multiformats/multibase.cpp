/*
 * Encodes and decodes bytes as base58, base36, base32, base64 and hex, alone or behind a
 * one-character multibase prefix. Bases 58 and 36 treat the input as one big number (encode_radix,
 * decode_radix); the power-of-two bases move bits through a small accumulator (encode_bits,
 * decode_bits). Decoders look characters up in reverse tables, where -1 marks a character outside
 * the alphabet. The multibase functions choose a codec by prefix and add or remove that prefix.
 */
#include "multiformats/multibase.hpp"

#include <array>

namespace peerexit::multiformats {
namespace {

constexpr std::string_view kBase58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHex = "0123456789abcdef";

// Maps each character to its digit value. With fold_case, the upper-case form of each letter gets
// the same value, which suits only alphabets with a single case; base58 and base64 give the two
// cases different values.
std::array<int, 256> reverse_table(std::string_view alphabet, bool fold_case) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<int>(i);
    if (fold_case && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<int>(i);
  }
  return t;
}

// Big-number base conversion for the bases that are not powers of two.
// Leading zero bytes map to leading "zero digits" one for one.
std::string encode_radix(std::span<const std::uint8_t> in, std::string_view alphabet) {
  const unsigned base = static_cast<unsigned>(alphabet.size());
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // little-endian digits in `base`
  // A starting size that covers base 58, at about 1.37 digits per byte. Base 36 needs about 1.55,
  // and the vector grows.
  digits.reserve(in.size() * 138 / 100 + 1);
  for (std::size_t i = zeros; i < in.size(); ++i) {
    unsigned carry = in[i];
    // Multiplies the number so far by 256 and adds the next byte. For 01 00 the digits go from {1}
    // to {24, 4}, since 256 = 4 * 58 + 24, and are printed in reverse as "5R".
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % base);
      carry /= base;
    }
    while (carry) {
      digits.push_back(static_cast<std::uint8_t>(carry % base));
      carry /= base;
    }
  }
  std::string out(zeros, alphabet[0]);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

// Reverse of encode_radix: each step multiplies the number by the base and adds a digit. "5R"
// gives 4, then 4 * 58 + 24 = 256, or bytes 01 00. Each leading zero digit becomes one zero byte,
// so empty input gives an empty result. The work grows with the square of the length.
std::optional<std::vector<std::uint8_t>> decode_radix(std::string_view in, std::string_view alphabet,
                                                      const std::array<int, 256>& table) {
  const unsigned base = static_cast<unsigned>(alphabet.size());
  std::size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == alphabet[0]) ++zeros;
  std::vector<std::uint8_t> bytes;  // little-endian
  bytes.reserve(in.size());
  for (std::size_t i = zeros; i < in.size(); ++i) {
    const int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(v);
    for (auto& b : bytes) {
      carry += static_cast<unsigned>(b) * base;
      b = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

// Encoders for bases that are powers of two: `bits` per character.
std::string encode_bits(std::span<const std::uint8_t> in, std::string_view alphabet, unsigned bits,
                        std::size_t pad_to) {
  std::string out;
  out.reserve((in.size() * 8 + bits - 1) / bits + pad_to);
  std::uint32_t acc = 0;
  unsigned nbits = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (auto b : in) {
    acc = (acc << 8) | b;
    nbits += 8;
    // Takes characters from the top of the unread bits. Fewer than `bits` remain after the loop,
    // so the 32-bit accumulator has ample room; older bits above them are masked off.
    while (nbits >= bits) {
      nbits -= bits;
      out.push_back(alphabet[(acc >> nbits) & mask]);
    }
  }
  // Fills the last character with zero bits on the right. In base32 the byte FF gives 31 and then
  // 111 followed by 00, which is 28, so the text is "74".
  if (nbits > 0) out.push_back(alphabet[(acc << (bits - nbits)) & mask]);
  if (pad_to) {
    while (out.size() % pad_to) out.push_back('=');
  }
  return out;
}

// Strict about trailing bits: the bits left over at the end must be zero,
// so each byte string has exactly one encoding.
std::optional<std::vector<std::uint8_t>> decode_bits(std::string_view in, unsigned bits,
                                                     const std::array<int, 256>& table) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::vector<std::uint8_t> out;
  out.reserve(in.size() * bits / 8);
  std::uint32_t acc = 0;
  unsigned nbits = 0;
  for (char c : in) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << bits) | static_cast<std::uint32_t>(v);
    nbits += bits;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> nbits));
    }
    // Drops the bits already written out, so that after the loop acc holds just the leftover ones.
    acc &= (1u << nbits) - 1;
  }
  // A dangling character that carries no whole byte is malformed.
  if (nbits >= bits) return std::nullopt;
  // "74" in base32 leaves two zero bits and decodes to FF; "75" leaves 01 and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

// The table is built on the first call and shared afterwards; C++ makes the initialisation of a
// local static thread-safe. The other table functions work the same way.
const std::array<int, 256>& base58_table() {
  static const auto t = reverse_table(kBase58, false);
  return t;
}
const std::array<int, 256>& base32_table() {
  static const auto t = reverse_table(kBase32, true);
  return t;
}
const std::array<int, 256>& base36_table() {
  static const auto t = reverse_table(kBase36, true);
  return t;
}
const std::array<int, 256>& base64_table() {
  static const auto t = reverse_table(kBase64, false);
  return t;
}
const std::array<int, 256>& base64url_table() {
  static const auto t = reverse_table(kBase64Url, false);
  return t;
}
const std::array<int, 256>& hex_table() {
  static const auto t = reverse_table(kHex, true);
  return t;
}

}  // namespace

std::string base58btc_encode(std::span<const std::uint8_t> in) { return encode_radix(in, kBase58); }

// Empty text is an error here, although decode_radix would return an empty result for it.
// multibase_decode therefore handles an empty 'z' body itself.
std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view in) {
  if (in.empty()) return std::nullopt;
  return decode_radix(in, kBase58, base58_table());
}

std::string base32_encode(std::span<const std::uint8_t> in) { return encode_bits(in, kBase32, 5, 0); }

// Either letter case is accepted. Trailing '=' signs are dropped before decoding, whether or not
// they complete a block.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view in) {
  return decode_bits(in, 5, base32_table());
}

std::string base64_encode(std::span<const std::uint8_t> in, bool url, bool pad) {
  return encode_bits(in, url ? kBase64Url : kBase64, 6, pad ? 4 : 0);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in, bool url) {
  return decode_bits(in, 6, url ? base64url_table() : base64_table());
}

// The alphabet must have 64 characters, because values up to 63 index it unchecked. Output is
// padded with '=' to a multiple of four.
std::string base64_encode_alphabet(std::span<const std::uint8_t> in, std::string_view alphabet) {
  return encode_bits(in, alphabet, 6, 4);
}

std::optional<std::vector<std::uint8_t>> base64_decode_alphabet(std::string_view in, std::string_view alphabet) {
  // Keeps table values within 6 bits; a larger one would spill into the neighbouring character's
  // bits in decode_bits.
  if (alphabet.size() != 64) return std::nullopt;
  // The alphabet comes from the caller, so the table is rebuilt on each call rather than cached.
  return decode_bits(in, 6, reverse_table(alphabet, false));
}

std::string hex_encode(std::span<const std::uint8_t> in) { return encode_bits(in, kHex, 4, 0); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view in) {
  // Two digits make one byte, so an odd count cannot be whole bytes.
  if (in.size() % 2) return std::nullopt;
  return decode_bits(in, 4, hex_table());
}

Result<std::vector<std::uint8_t>> multibase_decode(std::string_view in) {
  if (in.empty()) return fail("cannot decode multibase for zero length string");
  const char base = in.front();
  const std::string_view body = in.substr(1);
  std::optional<std::vector<std::uint8_t>> out;
  // Upper- and lower-case prefixes select the same decoder. For base32, hex and base36 the body
  // may also be in either case, whatever the prefix says; for base64 its case matters.
  switch (base) {
    // A bare "z" stands for zero bytes, which is what multibase_encode writes for empty input.
    case 'z': out = body.empty() ? std::vector<std::uint8_t>{} : base58btc_decode(body); break;
    case 'b':
    case 'B':
    case 'c':
    case 'C': out = base32_decode(body); break;
    case 'f':
    case 'F': out = hex_decode(body); break;
    case 'm':
    case 'M': out = base64_decode(body, false); break;
    case 'u':
    case 'U': out = base64_decode(body, true); break;
    case 'k':
    case 'K': out = body.empty() ? std::vector<std::uint8_t>{} : decode_radix(body, kBase36, base36_table()); break;
    default: return fail("selected encoding not supported");
  }
  // The decoders report only success or failure, so the message can name the prefix but not the
  // bad character.
  if (!out) return fail(std::string("illegal ") + base + " multibase data");
  return std::move(*out);
}

// A base without its own case, 'u' included, is written as unpadded base64url with the prefix 'u',
// so the prefix in the result always matches the encoding used.
std::string multibase_encode(char base, std::span<const std::uint8_t> in) {
  switch (base) {
    case 'z': return "z" + base58btc_encode(in);
    case 'b': return "b" + base32_encode(in);
    case 'f': return "f" + hex_encode(in);
    case 'm': return "m" + base64_encode(in, false, false);
    case 'k': return "k" + encode_radix(in, kBase36);
    default: return "u" + base64_encode(in, true, false);
  }
}

}  // namespace peerexit::multiformats
