/*
 * Turns public keys, multihash bytes and text into peer IDs, and IDs back into text or keys.
 * Parsed text is reduced to multihash bytes and goes through from_bytes, which admits just two
 * hash codes, while from_public_key builds its bytes directly. An ID made from a short key
 * contains that key and can give it back; for a hashed one, a key can only be compared by deriving
 * its ID again.
 */
#include "p2p/crypto/peer_id.hpp"

#include "multiformats/cid.hpp"
#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"

namespace peerexit::p2p {

namespace {
// Keys whose protobuf is at most this long are inlined in the ID.
constexpr std::size_t kMaxInlineKeyLength = 42;
}  // namespace

// The limit is inclusive: a 42-byte protobuf is inlined and a 43-byte one is hashed. Moving it
// would give some keys a different ID, and matches() would then reject their existing IDs.
PeerId PeerId::from_public_key(const crypto::PublicKey& key) {
  const auto pb = key.marshal();
  return PeerId(pb.size() <= kMaxInlineKeyLength ? multiformats::multihash_identity(pb)
                                                 : multiformats::multihash_sha256(pb));
}

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> multihash) {
  auto mh = multiformats::decode_multihash(multihash);
  if (!mh) return fail("invalid peer id: " + mh.error().text());
  if (mh->code == multiformats::kMultihashSha2_256) {
    if (mh->digest.size() != 32) return fail("invalid peer id: sha2-256 digest must be 32 bytes");
  } else if (mh->code != multiformats::kMultihashIdentity) {
    return fail("invalid peer id: multihash must be sha2-256 or identity");
  }
  return PeerId(std::vector<std::uint8_t>(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  // Legacy base58btc multihashes start with "Qm" (sha2-256) or "1"
  // (identity); everything else is a CID.
  if (text.starts_with("Qm") || text.starts_with("1")) {
    auto raw = multiformats::base58btc_decode(text);
    if (!raw) return fail("failed to parse peer ID: input isn't valid multihash");
    return from_bytes(*raw);
  }
  auto cid = multiformats::decode_cid(text);
  if (!cid) return fail("failed to parse peer ID: " + cid.error().text());
  // The codec is printed in decimal, so a dag-pb CID (0x70) is reported as codec 112.
  if (cid->codec != multiformats::kCodecLibp2pKey) {
    return fail("can't convert CID of codec " + std::to_string(cid->codec) + " to a peer ID");
  }
  return from_bytes(cid->multihash);
}

std::string PeerId::to_string() const { return multiformats::base58btc_encode(bytes_); }

std::string PeerId::to_cid_string() const {
  return multiformats::multibase_encode('b', multiformats::encode_cid_v1(multiformats::kCodecLibp2pKey, bytes_));
}

Result<crypto::PublicKey> PeerId::extract_public_key() const {
  auto mh = multiformats::decode_multihash(bytes_);
  if (!mh || mh->code != multiformats::kMultihashIdentity) return fail("public key is not embedded in peer ID");
  return crypto::PublicKey::unmarshal(mh->digest);
}

bool PeerId::matches(const crypto::PublicKey& key) const { return !empty() && from_public_key(key) == *this; }

}  // namespace peerexit::p2p

// Hashes the same bytes that the defaulted comparison looks at, so equal IDs get equal hashes; the
// string_view avoids a copy.
std::size_t std::hash<peerexit::p2p::PeerId>::operator()(const peerexit::p2p::PeerId& id) const noexcept {
  const auto& b = id.bytes();
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
