#pragma once
// libp2p identity keys: the PublicKey / PrivateKey protobufs
// (08 <type> 12 <len> <data>) over OpenSSL 3 EVP keys. Signatures follow
// libp2p: RSA PKCS#1 v1.5 with SHA-256, plain Ed25519, secp256k1 and ECDSA
// as DER ECDSA signatures over SHA-256.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "util/result.hpp"

namespace peerexit::crypto {

enum class KeyType { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };

// Keys below this size are refused when read from the wire, as go-libp2p does.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 8192;

namespace detail {
using EvpPkeyPtr = std::shared_ptr<EVP_PKEY>;  // freed with EVP_PKEY_free
}  // namespace detail

class PublicKey {  // immutable, cheap to copy (shared EVP_PKEY)
 public:
  // libp2p PublicKey protobuf; all four types.
  static Result<PublicKey> unmarshal(std::span<const std::uint8_t> protobuf);
  // From the Data field of a given type.
  static Result<PublicKey> from_data(KeyType type, std::span<const std::uint8_t> data);
  // Deterministic protobuf: 08 <type> 12 <len> <data>.
  std::vector<std::uint8_t> marshal() const;
  KeyType type() const { return type_; }
  const std::vector<std::uint8_t>& data() const { return data_; }  // the Data field
  bool verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) const;
  EVP_PKEY* evp() const { return pkey_.get(); }

  bool operator==(const PublicKey& o) const { return type_ == o.type_ && data_ == o.data_; }

 private:
  PublicKey(KeyType t, std::vector<std::uint8_t> data, detail::EvpPkeyPtr pkey)
      : type_(t), data_(std::move(data)), pkey_(std::move(pkey)) {}
  friend class PrivateKey;

  KeyType type_;
  std::vector<std::uint8_t> data_;
  detail::EvpPkeyPtr pkey_;
};

class PrivateKey {  // immutable, cheap to copy (shared EVP_PKEY)
 public:
  // Two primes, OpenSSL's CSPRNG. Slow (tens to hundreds of ms): keep it off
  // the network thread.
  static Result<PrivateKey> generate_rsa(int bits = 2048);
  static Result<PrivateKey> generate_ed25519();
  static Result<PrivateKey> generate_secp256k1();
  static Result<PrivateKey> generate_ecdsa();  // P-256
  static Result<PrivateKey> generate(KeyType type);

  static Result<PrivateKey> from_rsa_pkcs1_der(std::span<const std::uint8_t> der);
  // Empty for non-RSA keys.
  std::vector<std::uint8_t> rsa_pkcs1_der() const;

  // libp2p PrivateKey protobuf. Data: RSA PKCS#1 DER, Ed25519 seed||pub
  // (64 bytes; the legacy 96-byte form is accepted), secp256k1 32-byte
  // scalar, ECDSA SEC1 DER.
  static Result<PrivateKey> unmarshal(std::span<const std::uint8_t> protobuf);
  std::vector<std::uint8_t> marshal() const;

  Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> msg) const;
  PublicKey public_key() const { return public_; }
  KeyType type() const { return public_.type(); }
  EVP_PKEY* evp() const { return pkey_.get(); }

 private:
  PrivateKey(detail::EvpPkeyPtr pkey, std::vector<std::uint8_t> data, PublicKey pub)
      : pkey_(std::move(pkey)), data_(std::move(data)), public_(std::move(pub)) {}
  static Result<PrivateKey> from_pkey(KeyType type, detail::EvpPkeyPtr pkey);

  detail::EvpPkeyPtr pkey_;
  std::vector<std::uint8_t> data_;  // the protobuf Data field
  PublicKey public_;
};

}  // namespace peerexit::crypto
