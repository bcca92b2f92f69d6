#pragma once
// Unsigned LEB128 varints, as used by multiformats and protobuf.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace peerexit::varint {

inline constexpr std::size_t kMaxLen = 10;  // a full uint64

std::size_t size(std::uint64_t v);
void append(std::vector<std::uint8_t>& out, std::uint64_t v);
std::vector<std::uint8_t> encode(std::uint64_t v);

struct Decoded {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

enum class DecodeError {
  truncated,    // input ended inside the varint
  overflow,     // more than the allowed bits
  not_minimal,  // multiformats only: padded with 0x80 bytes
};

// Protobuf rules: up to 10 bytes, non-minimal encodings allowed.
std::optional<Decoded> decode(std::span<const std::uint8_t> in, DecodeError* why = nullptr);

// Multiformats rules (go-varint): at most 9 bytes / 63 bits, minimal only.
std::optional<Decoded> decode_multiformat(std::span<const std::uint8_t> in,
                                          DecodeError* why = nullptr);
// go-varint's texts for the errors above.
std::string_view multiformat_error_text(DecodeError e);

}  // namespace peerexit::varint
