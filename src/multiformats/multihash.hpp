#pragma once
// Multihashes: <uvarint code><uvarint digest length><digest>.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace peerexit::multiformats {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha2_256 = 0x12;

struct MultihashView {
  std::uint64_t code;
  std::span<const std::uint8_t> digest;
};

// The whole input must be exactly one multihash. Error texts follow
// go-multihash ("multihash too short. must be >= 2 bytes", "length greater
// than remaining number of bytes in buffer", ...).
Result<MultihashView> decode_multihash(std::span<const std::uint8_t> mh);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> multihash_identity(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> multihash_sha256(std::span<const std::uint8_t> data);

}  // namespace peerexit::multiformats
