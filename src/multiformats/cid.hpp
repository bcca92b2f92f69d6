#pragma once
// Content identifiers, as far as libp2p uses them: peer IDs written as
// CIDv1 of a libp2p-key.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace peerexit::multiformats {

// Multicodec of a CID that names a libp2p public key.
inline constexpr std::uint64_t kCodecLibp2pKey = 0x72;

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

}  // namespace peerexit::multiformats
