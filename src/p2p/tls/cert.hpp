#pragma once
// The libp2p TLS certificate, shared by the TCP (OpenSSL) and QUIC (GnuTLS)
// transports: a self-signed certificate for a fresh P-256 key, carrying our
// identity key and its signature in the libp2p extension. Verification works
// on DER bytes, so either TLS library can hand over what it received.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/types.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::tls {

struct Certificate {
  std::vector<std::uint8_t> cert_der;  // the X.509 certificate
  std::vector<std::uint8_t> key_der;   // its private key, PKCS#8 DER
  std::shared_ptr<EVP_PKEY> key;       // the same key for OpenSSL
};

// Version 3, random serial, empty subject and issuer, valid from an hour ago
// for 100 years, ecdsa-with-SHA256, and the libp2p extension as the first and
// only extension (js-libp2p looks for it first; the QUIC verifier refuses
// any other critical one).
Result<Certificate> make_certificate(const crypto::PrivateKey& identity);

// Checks one peer certificate: its self-signature and validity period, no
// critical extension we do not understand, the libp2p extension and the
// identity key's signature over the certificate key. Returns the identity key.
Result<crypto::PublicKey> verify_certificate(std::span<const std::uint8_t> cert_der);
Result<crypto::PublicKey> verify_certificate(X509* cert);

// As above, and the key must belong to `expected`:
//   "peer id mismatch: expected <expected>, but remote key matches <actual>"
Result<crypto::PublicKey> verify_peer_certificate(std::span<const std::uint8_t> cert_der,
                                                  const PeerId& expected);
Result<crypto::PublicKey> verify_peer_certificate(X509* cert, const PeerId& expected);

}  // namespace peerexit::p2p::tls
