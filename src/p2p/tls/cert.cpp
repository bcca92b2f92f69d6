/*
 * Builds a self-signed certificate that ties a fresh P-256 key to the host's identity key, and
 * checks such a certificate from a peer. Both sides rebuild the signed bytes with spki_der() and
 * signed_message(), so a change to either breaks agreement with peers. Building runs in a fixed
 * order: public key, identity signature, extension, and the certificate's own signature last.
 * Checking ends with the identity key taken from the extension, which check_id() then compares
 * with the expected peer.
 */
#include "p2p/tls/cert.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "p2p/tls/extension.hpp"

namespace peerexit::p2p::tls {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest error in OpenSSL's queue and drops the rest, so a later failure on this
// thread is not blamed on a stale entry. With an empty queue the text is just `what`.
std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

// The 1 makes OpenSSL accept the dotted number form only, not object names.
ObjPtr extension_oid() { return ObjPtr(OBJ_txt2obj(std::string(kExtensionOid).c_str(), 1)); }

// The DER SubjectPublicKeyInfo as it stands in the certificate.
Result<std::vector<std::uint8_t>> spki_der(X509* cert) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  // The first call, with no output pointer, only measures. The second writes the bytes and moves
  // the pointer it is given past them, which is why it gets a copy of out.data().
  int len = pub ? i2d_X509_PUBKEY(pub, nullptr) : -1;
  if (len <= 0) return fail(openssl_error("certificate has no public key"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509_PUBKEY(pub, &p);
  return out;
}

std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> spki) {
  // Sized up front: growing the vector trips GCC 12's bounds warning.
  std::vector<std::uint8_t> msg(kSignaturePrefix.size() + spki.size());
  const auto rest = std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), msg.begin());
  std::copy(spki.begin(), spki.end(), rest);
  return msg;
}

}  // namespace

Result<Certificate> make_certificate(const crypto::PrivateKey& identity) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail(openssl_error("generating the certificate key"));
  X509Ptr cert(X509_new());
  if (!cert) return fail(openssl_error("X509_new"));

  unsigned char serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof(serial_bytes)) != 1) return fail(openssl_error("RAND_bytes"));
  serial_bytes[0] &= 0x7f;  // keep it positive
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr));
  // The serial is written into the integer the certificate already owns. Both times count from
  // now: 3600 seconds back, which tolerates a peer whose clock runs a little behind, and 36500
  // days ahead.
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 36500, 0, nullptr) ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return fail(openssl_error("filling the certificate"));
  }

  // Read back from the certificate, so this must come after X509_set_pubkey; the identity key then
  // signs the same encoding a verifier extracts.
  auto spki = spki_der(cert.get());
  if (!spki) return fail(spki.error());
  auto sig = identity.sign(signed_message(*spki));
  if (!sig) return fail(Error("signing the certificate key: " + sig.error().text()));
  auto value = encode_signed_key({identity.public_key().marshal(), std::move(*sig)});

  OctetPtr octets(ASN1_OCTET_STRING_new());
  auto oid = extension_oid();
  if (!octets || !oid ||
      ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return fail(openssl_error("building the libp2p extension"));
  }
  // The 0 marks the extension as not critical, so software that does not know it need not refuse
  // the certificate for it. X509_add_ext stores a copy, and ours is still freed here.
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, octets.get()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
    return fail(openssl_error("adding the libp2p extension"));
  }
  // This signature covers everything set above, so any field changed after it would make the
  // certificate fail its own check.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(openssl_error("signing the certificate"));
  }

  Certificate out;
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return fail(openssl_error("encoding the certificate"));
  out.cert_der.resize(static_cast<std::size_t>(len));
  unsigned char* p = out.cert_der.data();
  i2d_X509(cert.get(), &p);
  len = i2d_PrivateKey(key.get(), nullptr);
  if (len <= 0) return fail(openssl_error("encoding the certificate key"));
  out.key_der.resize(static_cast<std::size_t>(len));
  p = out.key_der.data();
  i2d_PrivateKey(key.get(), &p);
  out.key = std::move(key);
  return out;
}

Result<crypto::PublicKey> verify_certificate(X509* cert) {
  if (cert == nullptr) return fail("peer sent no certificate");
  EVP_PKEY* cert_key = X509_get0_pubkey(cert);
  // Proves only that the holder of the certificate key signed the certificate. Who that holder is
  // comes from the extension, checked further down.
  if (cert_key == nullptr || X509_verify(cert, cert_key) != 1) {
    return fail(openssl_error("certificate verification failed: bad self-signature"));
  }
  // The comparison gives a negative result for a time that has passed, a positive one for a time
  // to come and 0 for one it cannot read. Counting 0 as a failure on both sides refuses unreadable
  // dates too.
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
    ERR_clear_error();
    return fail("certificate verification failed: not within its validity period");
  }

  auto oid = extension_oid();
  if (!oid) return fail(openssl_error("OBJ_txt2obj"));
  const X509_EXTENSION* ours = nullptr;
  // The loop goes on after a match, so a second copy or an unknown critical extension further
  // along is still found. Our own extension is accepted whether or not it is marked critical.
  for (int i = 0, n = X509_get_ext_count(cert); i < n; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) == 0) {
      if (ours != nullptr) return fail("certificate carries the libp2p extension twice");
      ours = ext;
    } else if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext)) {
      return fail("certificate has an unknown critical extension");
    }
  }
  if (ours == nullptr) return fail("expected certificate to contain the key extension");

  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(const_cast<X509_EXTENSION*>(ours));
  auto signed_key = decode_signed_key(
      {ASN1_STRING_get0_data(data), static_cast<std::size_t>(ASN1_STRING_length(data))});
  if (!signed_key) return fail(signed_key.error());
  auto identity = crypto::PublicKey::unmarshal(signed_key->public_key);
  if (!identity) return fail(Error("unmarshalling public key failed: " + identity.error().text()));
  auto spki = spki_der(cert);
  if (!spki) return fail(spki.error());
  // This ties the two keys together: without it, anyone could put another host's public key into a
  // certificate of their own.
  if (!identity->verify(signed_message(*spki), signed_key->signature)) {
    ERR_clear_error();
    return fail("signature invalid");
  }
  return identity;
}

Result<crypto::PublicKey> verify_certificate(std::span<const std::uint8_t> cert_der) {
  const unsigned char* p = cert_der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  // d2i_X509 leaves p just past what it parsed, so a pointer short of the end means trailing
  // bytes, which are refused.
  if (!cert || p != cert_der.data() + cert_der.size()) {
    ERR_clear_error();
    return fail("malformed peer certificate");
  }
  return verify_certificate(cert.get());
}

namespace {
// A failed verification passes through unchanged, so the caller sees its own error rather than a
// mismatch.
Result<crypto::PublicKey> check_id(Result<crypto::PublicKey> key, const PeerId& expected) {
  if (!key) return key;
  if (!expected.matches(*key)) {
    return fail("peer id mismatch: expected " + expected.to_string() + ", but remote key matches " +
                PeerId::from_public_key(*key).to_string());
  }
  return key;
}
}  // namespace

Result<crypto::PublicKey> verify_peer_certificate(std::span<const std::uint8_t> cert_der,
                                                  const PeerId& expected) {
  return check_id(verify_certificate(cert_der), expected);
}

Result<crypto::PublicKey> verify_peer_certificate(X509* cert, const PeerId& expected) {
  return check_id(verify_certificate(cert), expected);
}

}  // namespace peerexit::p2p::tls
