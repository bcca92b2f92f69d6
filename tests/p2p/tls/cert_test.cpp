/*
 * Tests certificates that tie a libp2p identity to a TLS key, and the small DER structure that
 * carries the tie. Good certificates come from make_certificate and are checked both through the
 * verifiers and by reading the X.509 fields with OpenSSL. Bad ones come from build, which
 * assembles a certificate with OpenSSL calls and applies the faults asked for, so that a table can
 * pair each fault with the error text it must give. The last tests feed the extension's encoder
 * and decoder directly, with lengths around the DER boundaries and malformed byte strings.
 */
#include "p2p/tls/cert.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "p2p/tls/extension.hpp"

namespace peerexit::p2p::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RSA takes its own generator because it needs a modulus size, here 2048 bits; the other types are
// made from the type alone.
crypto::PrivateKey make_key(crypto::KeyType t) {
  auto k = t == crypto::KeyType::RSA ? crypto::PrivateKey::generate_rsa(2048) : crypto::PrivateKey::generate(t);
  EXPECT_TRUE(k);
  return *k;
}

// The result is null when the bytes are no certificate, so callers check it before use. The
// deleter frees the X509 with the pointer.
std::unique_ptr<X509, decltype(&X509_free)> parse(const Bytes& der) {
  // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
  const unsigned char* p = der.data();
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free};
}

class CertKeys : public ::testing::TestWithParam<crypto::KeyType> {};

// Every identity key type makes a certificate that verifies to that key,
// with the libp2p extension as the one and only extension, an empty
// subject and a P-256 certificate key (what js-libp2p and the QUIC
// verifier insist on).
TEST_P(CertKeys, MadeCertificateVerifiesToTheIdentity) {
  auto identity = make_key(GetParam());
  auto cert = make_certificate(identity);
  ASSERT_TRUE(cert) << cert.error().text();

  auto key = verify_certificate(cert->cert_der);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, identity.public_key());
  auto id = PeerId::from_public_key(identity.public_key());
  EXPECT_TRUE(verify_peer_certificate(cert->cert_der, id));

  auto x = parse(cert->cert_der);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  // Fatal on failure, since the lines below read extension 0.
  ASSERT_EQ(X509_get_ext_count(x.get()), 1);
  char oid[64];
  // The final 1 asks for the dotted number even if OpenSSL has a name for the object, so the text
  // can be compared with kExtensionOid.
  OBJ_obj2txt(oid, sizeof(oid), X509_EXTENSION_get_object(X509_get_ext(x.get(), 0)), 1);
  EXPECT_EQ(std::string(oid), kExtensionOid);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x.get())), 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x.get())), EVP_PKEY_EC);
  EXPECT_FALSE(cert->key_der.empty());
}

// A key type is covered by the test above only if it is listed here.
INSTANTIATE_TEST_SUITE_P(All, CertKeys,
                         ::testing::Values(crypto::KeyType::RSA, crypto::KeyType::Ed25519,
                                           crypto::KeyType::Secp256k1, crypto::KeyType::ECDSA));

TEST(Cert, MismatchNamesBothPeers) {
  auto identity = make_key(crypto::KeyType::Ed25519);
  auto other = make_key(crypto::KeyType::Ed25519);
  auto cert = make_certificate(identity);
  ASSERT_TRUE(cert);
  auto want = PeerId::from_public_key(other.public_key());
  auto got = PeerId::from_public_key(identity.public_key());
  auto r = verify_peer_certificate(cert->cert_der, want);
  ASSERT_FALSE(r);
  // The whole text is compared, so the order matters: the expected peer first, then the one the
  // certificate proves.
  EXPECT_EQ(r.error().text(),
            "peer id mismatch: expected " + want.to_string() + ", but remote key matches " + got.to_string());
}

// A certificate built by hand, one fault at a time.
struct Faults {
  // With all flags false, build gives a certificate that verifies; the table below sets one flag
  // per case.
  bool no_extension = false;
  bool wrong_signer = false;      // the extension's signature by another key
  bool foreign_critical = false;  // an extra critical extension nobody knows
  bool expired = false;
  bool bad_self_signature = false;
  bool malformed_extension = false;
  bool extension_critical = false;  // as js-libp2p marks it: allowed
};

// Returns the certificate as DER. The certificate key is a fresh P-256 key on each call; the
// identity key signs only the extension's message.
Bytes build(const crypto::PrivateKey& identity, const Faults& f) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  // Offsets are seconds from now: normally valid from an hour ago to an hour ahead, when expired
  // from two hours ago to one hour ago.
  X509_gmtime_adj(X509_getm_notBefore(x), f.expired ? -7200 : -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), f.expired ? -3600 : 3600);
  X509_set_pubkey(x, key);

  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  // With a null output i2d only returns the length. The second call writes the bytes and advances
  // p, which is why p is separate from the buffer.
  Bytes spki(static_cast<std::size_t>(i2d_X509_PUBKEY(pub, nullptr)));
  unsigned char* p = spki.data();
  i2d_X509_PUBKEY(pub, &p);
  // The signed message is the prefix followed by the certificate's public key in DER, which binds
  // the identity to this one certificate key.
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  auto signer = f.wrong_signer ? make_key(crypto::KeyType::Ed25519) : identity;
  // The identity's public key is stored even with the wrong signer, so the extension still decodes
  // and only its signature fails to match.
  Bytes value = encode_signed_key({identity.public_key().marshal(), signer.sign(msg).value()});
  // A byte after the outer sequence, which the strict decoder refuses.
  if (f.malformed_extension) value.push_back(0);

  if (!f.no_extension) {
    ASN1_OBJECT* oid = OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, f.extension_critical ? 1 : 0, os);
    // X509_add_ext stores a copy, with -1 meaning at the end, so the extension and its parts are
    // still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(oid);
  }
  if (f.foreign_critical) {
    ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    const unsigned char null_der[] = {0x05, 0x00};
    ASN1_OCTET_STRING_set(os, null_der, 2);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, os);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    ASN1_OBJECT_free(oid);
  }
  // Must follow every change to the fields and extensions, because the signature covers them.
  X509_sign(x, key, EVP_sha256());
  Bytes der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  p = der.data();
  i2d_X509(x, &p);
  X509_free(x);
  EVP_PKEY_free(key);
  // The signature is the last part of a certificate, and the fifth byte from the end lies within
  // its final integer. Flipping the low bit there changes the value but no DER tag or length, so
  // the certificate still parses.
  if (f.bad_self_signature) der[der.size() - 5] ^= 0x01;  // inside the signature value
  return der;
}

TEST(Cert, FaultsAreRefused) {
  auto identity = make_key(crypto::KeyType::Ed25519);
  struct Case {
    const char* name;
    Faults faults;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"well formed", {}, nullptr},
      {"critical libp2p extension", {.extension_critical = true}, nullptr},
      {"no extension", {.no_extension = true}, "expected certificate to contain the key extension"},
      {"signed by another key", {.wrong_signer = true}, "signature invalid"},
      {"unknown critical extension", {.foreign_critical = true}, "unknown critical extension"},
      {"expired", {.expired = true}, "validity period"},
      {"bad self-signature", {.bad_self_signature = true}, "self-signature"},
      {"malformed extension", {.malformed_extension = true}, "malformed libp2p certificate extension"},
  };
  for (const auto& c : cases) {
    auto r = verify_certificate(build(identity, c.faults));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, identity.public_key()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    }
  }
  // Well-formed DER, a sequence holding the integer 0, but not a certificate.
  EXPECT_FALSE(verify_certificate(Bytes{0x30, 0x03, 0x02, 0x01, 0x00}));
  EXPECT_FALSE(verify_certificate(Bytes{}));
}

TEST(SignedKeyDer, RoundTripsAndLongLengths) {
  // Sizes on both sides of each change in length encoding: 127 fits the one-byte form, 128 and 255
  // need one extra length byte, 256 two and 70000 three. The signature's size differs from the
  // key's for most of them, 64 bytes for a key of 127.
  for (std::size_t n : {0u, 1u, 127u, 128u, 255u, 256u, 70000u}) {
    SignedKey k{Bytes(n, 0xab), Bytes(n / 2 + 1, 0xcd)};
    auto der = encode_signed_key(k);
    auto back = decode_signed_key(der);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->public_key, k.public_key);
    EXPECT_EQ(back->signature, k.signature);
  }
}

TEST(SignedKeyDer, RejectsWhatIsNotStrictDer) {
  const std::vector<Bytes> bad = {
      {},
      {0x30},
      {0x30, 0x00},                                      // no members
      {0x30, 0x02, 0x04, 0x00},                          // one member
      {0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00},        // trailing byte after the sequence
      {0x30, 0x05, 0x04, 0x00, 0x04, 0x00, 0x00},        // trailing byte inside
      {0x31, 0x04, 0x04, 0x00, 0x04, 0x00},              // SET, not SEQUENCE
      {0x30, 0x04, 0x02, 0x00, 0x04, 0x00},              // INTEGER member
      {0x30, 0x81, 0x04, 0x04, 0x00, 0x04, 0x00},        // long form for a short length
      {0x30, 0x80, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00},  // indefinite length
      {0x30, 0x04, 0x04, 0x05, 0x04, 0x00},              // member runs past the end
      {0x30, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00},        // 5 length bytes
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_signed_key(b)) << ::testing::PrintToString(b);
  // The smallest accepted form, two empty octet strings. Several entries above differ from it in
  // one detail, so this shows that the detail is what gets them refused.
  EXPECT_TRUE(decode_signed_key(Bytes{0x30, 0x04, 0x04, 0x00, 0x04, 0x00}));
}

}  // namespace
}  // namespace peerexit::p2p::tls
