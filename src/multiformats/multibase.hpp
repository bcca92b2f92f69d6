#pragma once
// Byte <-> text encodings used for peer IDs, CIDs and certhashes, and the
// multibase prefix scheme that names them with one leading character.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace peerexit::multiformats {

std::string base58btc_encode(std::span<const std::uint8_t> in);
std::optional<std::vector<std::uint8_t>> base58btc_decode(std::string_view in);

// RFC 4648 base32, lower case, no padding (multibase 'b').
std::string base32_encode(std::span<const std::uint8_t> in);
// Case-insensitive; padding optional.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view in);

// RFC 4648 base64; url: the URL-safe alphabet; pad: with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> in, bool url, bool pad);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view in, bool url);
// Base64 over a 64-character alphabet of the caller's (I2P uses "-~" for
// the last two); padding on output, optional on input.
std::string base64_encode_alphabet(std::span<const std::uint8_t> in, std::string_view alphabet);
std::optional<std::vector<std::uint8_t>> base64_decode_alphabet(std::string_view in, std::string_view alphabet);

std::string hex_encode(std::span<const std::uint8_t> in);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view in);

// Multibase: the first character names the encoding. Supported: 'z'
// base58btc, 'b'/'B' base32, 'c'/'C' base32 padded, 'f'/'F' hex, 'm'/'M'
// base64, 'u'/'U' base64url, 'k'/'K' base36.
// Errors use go-multibase's texts.
Result<std::vector<std::uint8_t>> multibase_decode(std::string_view in);
// 'z', 'b' and 'u' (base64url, no padding) are the encodings we write.
std::string multibase_encode(char base, std::span<const std::uint8_t> in);

}  // namespace peerexit::multiformats
