#pragma once
// Multihashes: <uvarint code><uvarint digest length><digest>.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace peerexit::crypto {

inline constexpr std::uint64_t kMultihashIdentity = 0x00;
inline constexpr std::uint64_t kMultihashSha2_256 = 0x12;
// Multicodec of a CID that names a libp2p public key.
inline constexpr std::uint64_t kCodecLibp2pKey = 0x72;

struct MultihashView {
  std::uint64_t code;
  std::span<const std::uint8_t> digest;
};

// The whole input must be exactly one multihash. Error texts follow
// go-multihash ("multihash too short. must be >= 2 bytes", "length greater
// than remaining number of bytes in buffer", ...).
Result<MultihashView> decode_multihash(std::span<const std::uint8_t> mh);

// A content identifier. CIDv0 ("Qm..." base58, 46 characters) has
// version 0 and codec dag-pb (0x70); CIDv1 is <1><codec><multihash>.
struct Cid {
  std::uint64_t version = 1;
  std::uint64_t codec = 0;
  std::vector<std::uint8_t> multihash;
};
// Text form, as go-cid decodes it: CIDv0 or a multibase-encoded CIDv1.
Result<Cid> decode_cid(std::string_view text);
std::vector<std::uint8_t> encode_cid_v1(std::uint64_t codec, std::span<const std::uint8_t> multihash);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> multihash_identity(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> multihash_sha256(std::span<const std::uint8_t> data);

}  // namespace peerexit::crypto
