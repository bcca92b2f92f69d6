#pragma once
// Peer IDs: the multihash of a peer's serialized public key. Keys whose
// protobuf fits in 42 bytes (Ed25519, secp256k1) are inlined with the
// identity hash, the others (RSA, ECDSA) are hashed with sha2-256.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "util/result.hpp"

namespace peerexit::p2p {

class PeerId {
 public:
  PeerId() = default;  // empty: no peer

  static PeerId from_public_key(const crypto::PublicKey& key);
  // A multihash that must be sha2-256 (32-byte digest) or identity.
  static Result<PeerId> from_bytes(std::span<const std::uint8_t> multihash);
  // base58btc multihash ("Qm...", "12D3KooW...", "16Uiu2...") or a CIDv1
  // with codec libp2p-key in any supported multibase ("bafz...").
  static Result<PeerId> parse(std::string_view text);

  std::string to_string() const;      // base58btc
  std::string to_cid_string() const;  // multibase base32 CIDv1, "bafz..."
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  // Only identity-multihash IDs carry their key.
  Result<crypto::PublicKey> extract_public_key() const;
  bool matches(const crypto::PublicKey& key) const;

  auto operator<=>(const PeerId&) const = default;

 private:
  explicit PeerId(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
  std::vector<std::uint8_t> bytes_;
};

}  // namespace peerexit::p2p

template <>
struct std::hash<peerexit::p2p::PeerId> {
  std::size_t operator()(const peerexit::p2p::PeerId& id) const noexcept;
};
