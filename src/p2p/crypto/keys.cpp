/*
 * Turns key messages, raw key data and freshly generated OpenSSL keys into immutable key objects,
 * and signs and verifies with them. Each PublicKey is built through from_data and each PrivateKey
 * through from_pkey, which encodes the key and sends its public half through from_data, so the
 * size, curve and length rules hold for generated keys as well as parsed ones. Marshalling then
 * just wraps the stored Data bytes. Helpers report failure as a Result, an empty vector or false,
 * and OpenSSL's error queue is emptied where its calls fail.
 */
#include "p2p/crypto/keys.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "p2p/crypto/protowire.hpp"

namespace peerexit::crypto {
namespace {

using detail::EvpPkeyPtr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kBadKeyType = "invalid or unsupported key type";

// Takes ownership of p. Null becomes an empty pointer without a deleter, so callers can test the
// result directly for failure.
EvpPkeyPtr own(EVP_PKEY* p) { return p ? EvpPkeyPtr(p, EVP_PKEY_free) : EvpPkeyPtr(); }

// Clears the number before freeing it, because some of these hold private scalars.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using GroupPtr = std::unique_ptr<EC_GROUP, GroupFree>;
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

// OpenSSL keeps a per-thread error queue; anything left there would be
// blamed on the next unrelated TLS call, so every failure drains it.
Error openssl_error(std::string what) {
  // Takes the most recent error before the queue is cleared; with an empty queue the message stays
  // just what the caller passed.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    what += ": ";
    what += buf;
  }
  return Error(std::move(what));
}

// Runs an OpenSSL i2d function with a null output pointer, which makes OpenSSL allocate the
// buffer, and copies the result into a vector. An empty vector means the encoding failed, so
// callers must test for it.
template <class F>
Bytes i2d_bytes(F&& i2d) {
  unsigned char* out = nullptr;
  const int n = i2d(&out);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  Bytes b(out, out + n);
  // The buffer may hold a private key, so it is wiped as well as freed.
  OPENSSL_clear_free(out, static_cast<std::size_t>(n));
  return b;
}

// Compares the key's group name as OpenSSL reports it. A key that has no such name, an RSA key for
// instance, counts as no match rather than as an error.
bool is_ec_group(EVP_PKEY* p, std::string_view want) {
  char name[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(name, len) == want;
}

// These are OpenSSL's names for P-256, P-384, P-521 and P-224. secp256k1 is absent, so it cannot
// pass as an ECDSA key; it has its own key type.
bool is_nist_curve(EVP_PKEY* p) {
  return is_ec_group(p, "prime256v1") || is_ec_group(p, "secp384r1") ||
         is_ec_group(p, "secp521r1") || is_ec_group(p, "secp224r1");
}

Status check_rsa_bits(EVP_PKEY* p) {
  const int bits = EVP_PKEY_get_bits(p);
  if (bits < kMinRsaBits) return fail("rsa keys must be >= 2048 bits to be useful");
  if (bits > kMaxRsaBits) return fail("rsa keys must be <= 8192 bits");
  return {};
}

// --- secp256k1: raw scalars and compressed points ------------------------

GroupPtr secp256k1_group() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_secp256k1)); }

// Builds an EVP key from an encoded point and, if priv is given, its scalar. The caller must have
// checked that the point is on the curve and that the scalar belongs to it.
Result<EvpPkeyPtr> secp256k1_from_octets(const Bytes& pub, const BIGNUM* priv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return fail(openssl_error("secp256k1"));
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  // The builder keeps only pointers to the pushed values and copies them here, so pub and priv
  // must stay alive up to this call.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return fail(openssl_error("secp256k1"));
  EVP_PKEY* out = nullptr;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The selection has to agree with what was pushed: a key pair when there is a scalar, otherwise
  // the public part alone.
  const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                    params) == 1;
  // Freed before ok is tested, so that the failure path releases it too.
  OSSL_PARAM_free(params);
  if (!ok) return fail(openssl_error("malformed secp256k1 public key"));
  return own(out);
}

Result<EvpPkeyPtr> secp256k1_public(std::span<const std::uint8_t> data) {
  // Compressed (33 bytes) is what libp2p sends; uncompressed (65) is
  // accepted as other implementations do.
  if (!((data.size() == 33 && (data[0] == 2 || data[0] == 3)) || (data.size() == 65 && data[0] == 4))) {
    return fail("malformed secp256k1 public key");
  }
  // The point is decoded here only to validate it; the key itself is built from the original
  // bytes.
  auto group = secp256k1_group();
  PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  // oct2point refuses points that are not on the curve.
  if (!point || EC_POINT_oct2point(group.get(), point.get(), data.data(), data.size(), nullptr) != 1) {
    return fail(openssl_error("malformed secp256k1 public key"));
  }
  return secp256k1_from_octets(Bytes(data.begin(), data.end()), nullptr);
}

// Returns the public point in compressed form, whichever form OpenSSL hands out. Empty means
// failure.
Bytes secp256k1_compressed(EVP_PKEY* p) {
  std::uint8_t buf[133];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(p, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1) {
    ERR_clear_error();
    return {};
  }
  // An uncompressed point is 04, 32 bytes of X and 32 bytes of Y. Compression keeps X and records
  // whether Y is odd in the prefix: a Y ending in byte 37 (hex) gives 0x02 | 1 = 03, one ending in
  // 36 gives 02.
  if (len == 65 && buf[0] == 4) {
    Bytes out{static_cast<std::uint8_t>(0x02 | (buf[64] & 1))};
    out.insert(out.end(), buf + 1, buf + 33);
    return out;
  }
  return Bytes(buf, buf + len);
}

// Builds the key pair from a bare scalar. The message carries no public point, so it is computed
// here as the scalar times the curve's generator.
Result<EvpPkeyPtr> secp256k1_private(std::span<const std::uint8_t> scalar) {
  if (scalar.size() != 32) return fail("expected secp256k1 data size to be 32");
  auto group = secp256k1_group();
  BnPtr d(BN_bin2bn(scalar.data(), 32, nullptr));
  if (!group || !d) return fail(openssl_error("secp256k1"));
  // A valid scalar lies between 1 and the group order minus 1. Zero would give the point at
  // infinity, and larger values would repeat keys that have a smaller scalar.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return fail("invalid secp256k1 private key");
  }
  PointPtr pub(EC_POINT_new(group.get()));
  if (!pub || EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
    return fail(openssl_error("secp256k1"));
  }
  Bytes octets(33);
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_COMPRESSED, octets.data(),
                         octets.size(), nullptr) != 33) {
    return fail(openssl_error("secp256k1"));
  }
  return secp256k1_from_octets(octets, d.get());
}

// Verifiers of libp2p's secp256k1 signatures (noble, btcec) accept only the
// low-S form of an ECDSA signature; OpenSSL produces either.
Result<Bytes> low_s(Bytes der) {
  // d2i moves the pointer it is given, so it works on a copy.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return fail(openssl_error("ecdsa signature"));
  auto group = secp256k1_group();
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  // If (r, s) is a valid signature, so is (r, order - s). The order is odd, so exactly one of the
  // two is at or below the halved order. With a toy order of 7, half is 3, and s = 5 becomes 7 - 5
  // = 2.
  BnPtr half(BN_dup(order));
  BN_rshift1(half.get(), half.get());
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  if (BN_cmp(s, half.get()) > 0) {
    BIGNUM* ns = BN_new();
    BN_sub(ns, order, s);
    // set0 takes ownership of both numbers and frees the old pair. That is why r, which still
    // belongs to sig, is duplicated, and why ns is computed from s beforehand.
    ECDSA_SIG_set0(sig, BN_dup(r), ns);
    der = i2d_bytes([&](unsigned char** out) { return i2d_ECDSA_SIG(sig, out); });
  }
  ECDSA_SIG_free(sig);
  // Only a failed re-encoding leaves this empty; a signature that was already low-S keeps its
  // original bytes.
  if (der.empty()) return fail(openssl_error("ecdsa signature"));
  return der;
}

// --- generic DER helpers --------------------------------------------------

Result<EvpPkeyPtr> parse_spki(std::span<const std::uint8_t> der) {
  // d2i advances p past what it parsed. Comparing p with the end of the input afterwards catches
  // extra bytes, which the parser itself would ignore.
  const unsigned char* p = der.data();
  EvpPkeyPtr key = own(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return fail(openssl_error("malformed public key"));
  if (p != der.data() + der.size()) return fail("trailing data after public key");
  return key;
}

// Parses a private key of the given EVP type under the same rule as parse_spki: the DER must fill
// the whole input. The numbers in the key are not checked here; that is left to check_private.
Result<EvpPkeyPtr> parse_private_der(int type, std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  EvpPkeyPtr key = own(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return fail(openssl_error("malformed private key"));
  if (p != der.data() + der.size()) return fail("trailing data after private key");
  return key;
}

// Checks a decoded private key for internal consistency (RSA: primes,
// exponents; EC: scalar and public point).
Status check_private(EVP_PKEY* key) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_check(ctx.get()) != 1) return fail(openssl_error("invalid private key"));
  return {};
}

// Produces the Data field of the public message: SubjectPublicKeyInfo DER for RSA and ECDSA, 32
// raw bytes for Ed25519, a compressed point for secp256k1. Empty means failure, and from_data
// refuses an empty field for each type.
Bytes public_data(KeyType type, EVP_PKEY* key) {
  switch (type) {
    case KeyType::RSA:
    case KeyType::ECDSA:
      return i2d_bytes([&](unsigned char** out) { return i2d_PUBKEY(key, out); });
    case KeyType::Ed25519: {
      Bytes out(32);
      std::size_t len = out.size();
      if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != 32) {
        ERR_clear_error();
        return {};
      }
      return out;
    }
    case KeyType::Secp256k1:
      return secp256k1_compressed(key);
  }
  return {};
}

// The range is checked before the cast, so a KeyType made from wire input is one of the four
// enumerators.
Result<KeyType> key_type(std::uint64_t v) {
  if (v > 3) return fail(std::string(kBadKeyType));
  return static_cast<KeyType>(v);
}

// A parsed message. data owns nothing, so the bytes under it must outlive this object.
struct KeyMessage {
  KeyType type;
  std::span<const std::uint8_t> data;
};

// Both key messages are {Type = 1 (enum), Data = 2 (bytes)}, both required.
Result<KeyMessage> read_key_message(std::span<const std::uint8_t> in) {
  protowire::Reader r(in);
  std::optional<std::uint64_t> type;
  std::optional<std::span<const std::uint8_t>> data;
  // Fields may come in either order, other field numbers are skipped, and a repeated field
  // overrides the earlier one. The type value is checked after the loop, so only the last one
  // counts.
  while (!r.done()) {
    auto f = r.next();
    if (!f) return fail(f.error());
    if (f->number == 1) {
      if (f->type != protowire::WireType::varint) return fail("protobuf: wrong wire type for key type");
      type = f->value;
    } else if (f->number == 2) {
      if (f->type != protowire::WireType::len) return fail("protobuf: wrong wire type for key data");
      data = f->bytes;
    }
  }
  if (!type || !data) return fail("protobuf: required key field missing");
  auto t = key_type(*type);
  if (!t) return fail(t.error());
  return KeyMessage{*t, *data};
}

// Writes type before data, so equal keys give equal bytes. An Ed25519 public key becomes 08 01 12
// 20 and 32 key bytes, 36 in all.
Bytes write_key_message(KeyType type, const Bytes& data) {
  return protowire::Writer()
      .varint(1, static_cast<std::uint64_t>(type))
      .bytes(2, data)
      .take();
}

// Ed25519 hashes internally and OpenSSL requires a null digest for it; the other types sign a
// SHA-256 digest.
const EVP_MD* digest_for(KeyType type) { return type == KeyType::Ed25519 ? nullptr : EVP_sha256(); }

}  // namespace

// --- PublicKey -------------------------------------------------------------

Result<PublicKey> PublicKey::from_data(KeyType type, std::span<const std::uint8_t> data) {
  EvpPkeyPtr key;
  // Each case checks its input and leaves a usable key in key, or returns early.
  switch (type) {
    case KeyType::RSA: {
      auto k = parse_spki(data);
      if (!k) return fail(k.error());
      // The DER names its own algorithm, which may differ from the type in the message.
      if (EVP_PKEY_get_base_id(k->get()) != EVP_PKEY_RSA) return fail("not actually an rsa public key");
      if (auto s = check_rsa_bits(k->get()); !s) return fail(s.error());
      key = std::move(*k);
      break;
    }
    case KeyType::Ed25519:
      if (data.size() != 32) return fail("expect ed25519 public key data size to be 32");
      key = own(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
      if (!key) return fail(openssl_error("malformed ed25519 public key"));
      break;
    case KeyType::Secp256k1: {
      auto k = secp256k1_public(data);
      if (!k) return fail(k.error());
      key = std::move(*k);
      break;
    }
    case KeyType::ECDSA: {
      auto k = parse_spki(data);
      if (!k) return fail(k.error());
      // The type check comes first, so the curve name is only asked of an EC key.
      if (EVP_PKEY_get_base_id(k->get()) != EVP_PKEY_EC || !is_nist_curve(k->get())) {
        return fail("not an ecdsa public key");
      }
      key = std::move(*k);
      break;
    }
    default:
      return fail(std::string(kBadKeyType));
  }
  // Keep the canonical encoding (compressed points, re-encoded DER), so
  // that the peer ID derived from it is the one other peers derive.
  Bytes canonical = public_data(type, key.get());
  if (canonical.empty()) return fail("cannot encode public key");
  return PublicKey(type, std::move(canonical), std::move(key));
}

Result<PublicKey> PublicKey::unmarshal(std::span<const std::uint8_t> protobuf) {
  auto m = read_key_message(protobuf);
  if (!m) return fail(m.error());
  return from_data(m->type, m->data);
}

std::vector<std::uint8_t> PublicKey::marshal() const { return write_key_message(type_, data_); }

// Returns true only if OpenSSL reports 1. A mismatch, a malformed signature and an internal error
// all come out as false.
bool PublicKey::verify(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> sig) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, digest_for(type_), nullptr, pkey_.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  // A rejected signature can also leave entries in the queue, so it is cleared whatever the
  // result.
  ERR_clear_error();
  return ok;
}

// --- PrivateKey ------------------------------------------------------------

Result<PrivateKey> PrivateKey::from_pkey(KeyType type, EvpPkeyPtr pkey) {
  // Common last step for generated and parsed keys. It fills the Data field in the form unmarshal
  // reads back, then derives the public half from the same EVP key.
  Bytes data;
  switch (type) {
    case KeyType::RSA:
    case KeyType::ECDSA:
      data = i2d_bytes([&](unsigned char** out) { return i2d_PrivateKey(pkey.get(), out); });
      break;
    case KeyType::Ed25519: {
      data.resize(32);
      std::size_t len = 32;
      if (EVP_PKEY_get_raw_private_key(pkey.get(), data.data(), &len) != 1 || len != 32) {
        return fail(openssl_error("ed25519 private key"));
      }
      // Seed and public key together make 64 bytes. If the public key cannot be read, pub is empty
      // and from_data below refuses the key.
      const Bytes pub = public_data(type, pkey.get());
      data.insert(data.end(), pub.begin(), pub.end());
      break;
    }
    case KeyType::Secp256k1: {
      // With d null, OpenSSL allocates the number, and owned takes over freeing it.
      BIGNUM* d = nullptr;
      if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
        return fail(openssl_error("secp256k1 private key"));
      }
      BnPtr owned(d);
      data.resize(32);
      // Pads with leading zeros, since unmarshal insists on 32 bytes: the scalar 1 is stored as 31
      // zero bytes and 01.
      if (BN_bn2binpad(d, data.data(), 32) != 32) return fail(openssl_error("secp256k1 private key"));
      break;
    }
  }
  if (data.empty()) return fail(openssl_error("cannot encode private key"));
  // Going through from_data applies the public key checks here too and gives the same canonical
  // bytes that a peer would get from the marshalled key.
  auto pub = PublicKey::from_data(type, public_data(type, pkey.get()));
  if (!pub) return fail(pub.error());
  return PrivateKey(std::move(pkey), std::move(data), std::move(*pub));
}

Result<PrivateKey> PrivateKey::generate_rsa(int bits) {
  // Checked up front, so an unsuitable size fails before the slow generation starts.
  if (bits < kMinRsaBits) return fail("rsa keys must be >= 2048 bits to be useful");
  if (bits > kMaxRsaBits) return fail("rsa keys must be <= 8192 bits");
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return fail(openssl_error("rsa key generation failed"));
  }
  return from_pkey(KeyType::RSA, own(key));
}

Result<PrivateKey> PrivateKey::generate_ed25519() {
  EvpPkeyPtr key = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(openssl_error("ed25519 key generation failed"));
  return from_pkey(KeyType::Ed25519, std::move(key));
}

Result<PrivateKey> PrivateKey::generate_secp256k1() {
  EvpPkeyPtr key = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
  if (!key) return fail(openssl_error("secp256k1 key generation failed"));
  return from_pkey(KeyType::Secp256k1, std::move(key));
}

Result<PrivateKey> PrivateKey::generate_ecdsa() {
  // P-256 is the curve that is_nist_curve knows as prime256v1, so the result passes the check in
  // from_data.
  EvpPkeyPtr key = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(openssl_error("ecdsa key generation failed"));
  return from_pkey(KeyType::ECDSA, std::move(key));
}

// RSA keys made this way get the default size of 2048 bits. The failure at the end is for values
// outside the enum.
Result<PrivateKey> PrivateKey::generate(KeyType type) {
  switch (type) {
    case KeyType::RSA: return generate_rsa();
    case KeyType::Ed25519: return generate_ed25519();
    case KeyType::Secp256k1: return generate_secp256k1();
    case KeyType::ECDSA: return generate_ecdsa();
  }
  return fail(std::string(kBadKeyType));
}

Result<PrivateKey> PrivateKey::from_rsa_pkcs1_der(std::span<const std::uint8_t> der) {
  auto key = parse_private_der(EVP_PKEY_RSA, der);
  if (!key) return fail(key.error());
  // The size limits come before the consistency check, whose cost grows with the key, so it never
  // runs on more than 8192 bits.
  if (auto s = check_rsa_bits(key->get()); !s) return fail(s.error());
  if (auto s = check_private(key->get()); !s) return fail(s.error());
  return from_pkey(KeyType::RSA, std::move(*key));
}

std::vector<std::uint8_t> PrivateKey::rsa_pkcs1_der() const {
  // For RSA the stored Data field already is this encoding, so nothing is re-encoded.
  return type() == KeyType::RSA ? data_ : Bytes{};
}

// Each key type has its own parser, but all of them finish in from_pkey, so the stored Data field
// is a fresh encoding rather than a copy of the input.
Result<PrivateKey> PrivateKey::unmarshal(std::span<const std::uint8_t> protobuf) {
  auto m = read_key_message(protobuf);
  if (!m) return fail(m.error());
  const auto data = m->data;
  switch (m->type) {
    case KeyType::RSA:
      return from_rsa_pkcs1_der(data);
    case KeyType::Ed25519: {
      if (data.size() != 64 && data.size() != 96) {
        return fail("expected ed25519 data size to be 64 or 96, got " + std::to_string(data.size()));
      }
      // The 96-byte legacy form repeats the public key at the end.
      if (data.size() == 96 && std::memcmp(data.data() + 64, data.data() + 32, 32) != 0) {
        return fail("expected redundant ed25519 public key to be redundant");
      }
      // Only the first 32 bytes, the seed, go into the key; the public half is recomputed from
      // them.
      EvpPkeyPtr key = own(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, data.data(), 32));
      if (!key) return fail(openssl_error("malformed ed25519 private key"));
      auto k = from_pkey(KeyType::Ed25519, std::move(key));
      if (!k) return k;
      // Compares the public half in the input, bytes 32 to 63, with the recomputed one. Without
      // this a mismatch would go unnoticed, and the key would have another identity than the
      // message claims.
      if (!std::equal(data.begin() + 32, data.begin() + 64, k->public_key().data().begin())) {
        return fail("ed25519 private key does not match its public key");
      }
      return k;
    }
    case KeyType::Secp256k1: {
      auto key = secp256k1_private(data);
      if (!key) return fail(key.error());
      return from_pkey(KeyType::Secp256k1, std::move(*key));
    }
    case KeyType::ECDSA: {
      auto key = parse_private_der(EVP_PKEY_EC, data);
      if (!key) return fail(key.error());
      // The curve is checked by name first, so the consistency check only runs on supported
      // curves.
      if (!is_nist_curve(key->get())) return fail("unsupported elliptic curve");
      if (auto s = check_private(key->get()); !s) return fail(s.error());
      return from_pkey(KeyType::ECDSA, std::move(*key));
    }
  }
  return fail(std::string(kBadKeyType));
}

std::vector<std::uint8_t> PrivateKey::marshal() const { return write_key_message(type(), data_); }

// Signs in two passes over the same context: the first, without a buffer, asks for the largest
// possible size, and the second writes the signature.
Result<std::vector<std::uint8_t>> PrivateKey::sign(std::span<const std::uint8_t> msg) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digest_for(type()), nullptr, pkey_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) {
    return fail(openssl_error("sign"));
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
    return fail(openssl_error("sign"));
  }
  // DER signatures vary in length, so the second pass may use less than was reserved: a P-256
  // signature can be given 72 bytes and need only 70.
  sig.resize(len);
  if (type() == KeyType::Secp256k1) return low_s(std::move(sig));
  return sig;
}

}  // namespace peerexit::crypto
