#pragma once
// The libp2p certificate extension: the host's public key and its signature
// over the certificate key, carried as
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// A strict DER reader of our own, free of OpenSSL and Asio, so the part that
// sees untrusted bytes first can be fuzzed on its own.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace peerexit::p2p::tls {

// 1.3.6.1.4.1.53594.1.1
inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
// The host key signs this prefix followed by the certificate's DER
// SubjectPublicKeyInfo.
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

struct SignedKey {
  std::vector<std::uint8_t> public_key;  // libp2p PublicKey protobuf
  std::vector<std::uint8_t> signature;
};

std::vector<std::uint8_t> encode_signed_key(const SignedKey& k);
// DER only: definite minimal lengths, exactly two OCTET STRINGs, nothing
// after the SEQUENCE.
Result<SignedKey> decode_signed_key(std::span<const std::uint8_t> der);

}  // namespace peerexit::p2p::tls
