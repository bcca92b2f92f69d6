// Identity keys: the libp2p protobufs, signatures, and agreement with
// js-libp2p on fixed keys.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/protowire.hpp"
#include "js_vectors.hpp"
#include "test_util.hpp"

namespace peerexit::crypto {
namespace {

using testing::bytes_of;
using testing::kJsVectors;
using testing::hex_encode;
using testing::unhex;


// The signatures in the js vectors are made over exactly this text, so changing it means
// generating them again.
const auto kMessage = bytes_of("peerexit key test vector");

TEST(Keys, AgreeWithJsLibp2pOnFixedKeys) {
  for (const auto& v : kJsVectors) {
    SCOPED_TRACE(static_cast<int>(v.type));
    auto key = PrivateKey::unmarshal(unhex(v.private_pb));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(key->type(), v.type);
    const auto pub = key->public_key();
    // js's signature verifies with the key we derived (js writes ECDSA
    // signatures as raw r||s where libp2p uses DER, so not those).
    if (v.type != KeyType::ECDSA) {
      EXPECT_TRUE(pub.verify(kMessage, unhex(v.signature)));
      EXPECT_FALSE(pub.verify(bytes_of("another message"), unhex(v.signature)));
    }
    // And ours verifies too; RSA PKCS#1 v1.5 and Ed25519 are deterministic,
    // so there they must even be the same bytes.
    auto sig = key->sign(kMessage);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(pub.verify(kMessage, *sig));
    if (v.type == KeyType::RSA || v.type == KeyType::Ed25519) {
      EXPECT_EQ(hex_encode(*sig), v.signature);
    }
    if (v.type == KeyType::ECDSA) continue;  // js writes its public keys differently
    // Comparing whole encodings, not just parsed keys, pins field order and lengths. Peer IDs are
    // derived from the public key's bytes, so another encoding of the same key would be another
    // identity.
    EXPECT_EQ(hex_encode(pub.marshal()), v.public_pb);
    EXPECT_EQ(hex_encode(key->marshal()), v.private_pb);
    auto parsed = PublicKey::unmarshal(unhex(v.public_pb));
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(*parsed, pub);
    EXPECT_TRUE(parsed->verify(kMessage, unhex(v.signature)));
  }
}

// Runs once for each key type, on a new key every time.
class GeneratedKey : public ::testing::TestWithParam<KeyType> {};

TEST_P(GeneratedKey, SignsVerifiesAndRoundTripsThroughProtobuf) {
  auto key = PrivateKey::generate(GetParam());
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->type(), GetParam());
  auto sig = key->sign(kMessage);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->public_key().verify(kMessage, *sig));
  auto tampered = *sig;
  // Flips one bit in the middle byte, such as byte 32 of a 64-byte Ed25519 signature, so the
  // length stays right and only the content is wrong.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(key->public_key().verify(kMessage, tampered));

  auto again = PrivateKey::unmarshal(key->marshal());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->marshal(), key->marshal());
  EXPECT_EQ(again->public_key(), key->public_key());
  auto pub = PublicKey::unmarshal(key->public_key().marshal());
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(pub->marshal(), key->public_key().marshal());
  // Signs with the reparsed private key and checks with the reparsed public key, so a round trip
  // that damages either half shows up here.
  EXPECT_TRUE(pub->verify(kMessage, *again->sign(kMessage)));

  auto other = PrivateKey::generate(GetParam());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->public_key().verify(kMessage, *sig));
  EXPECT_NE(other->public_key(), key->public_key());
}

INSTANTIATE_TEST_SUITE_P(AllTypes, GeneratedKey,
                         ::testing::Values(KeyType::RSA, KeyType::Ed25519, KeyType::Secp256k1, KeyType::ECDSA));

TEST(Keys, RsaIdentityKeysAreFreshAndSurvivePkcs1) {
  auto a = PrivateKey::generate_rsa();
  auto b = PrivateKey::generate_rsa();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->rsa_pkcs1_der(), b->rsa_pkcs1_der());
  EXPECT_NE(a->public_key(), b->public_key());
  EXPECT_EQ(EVP_PKEY_get_bits(a->evp()), 2048);

  // PKCS#1 DER is a second storage form beside the protobuf. A key read back from it must keep the
  // same public key, or the identity would change.
  auto again = PrivateKey::from_rsa_pkcs1_der(a->rsa_pkcs1_der());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->rsa_pkcs1_der(), a->rsa_pkcs1_der());
  EXPECT_EQ(again->public_key(), a->public_key());
  EXPECT_EQ(again->marshal().size(), a->marshal().size());

  // Sizes on both sides of the permitted range of 2048 to 8192 bits are refused, with a separate
  // message for each.
  EXPECT_EQ(PrivateKey::generate_rsa(1024).error().text(), "rsa keys must be >= 2048 bits to be useful");
  EXPECT_EQ(PrivateKey::generate_rsa(16384).error().text(), "rsa keys must be <= 8192 bits");
  // For other key types the PKCS#1 form is an empty result, not an error, so a caller has to check
  // for it.
  EXPECT_TRUE(PrivateKey::generate_ed25519()->rsa_pkcs1_der().empty());
}

// Verifiers of secp256k1 signatures in other libp2p implementations
// refuse the high-S form, which OpenSSL produces half of the time.
TEST(Keys, Secp256k1SignaturesAreLowS) {
  auto key = PrivateKey::generate_secp256k1();
  ASSERT_TRUE(key);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  // The order belongs to the group, so it is copied before being halved in place; the copy is
  // freed below.
  BIGNUM* half = BN_dup(EC_GROUP_get0_order(group));
  // The order is odd and the shift rounds down. Both s and order - s verify, and exactly one of
  // them is no greater than this half.
  BN_rshift1(half, half);
  // One signature would be low half of the time by luck alone; sixteen in a row would be about 1
  // in 65536.
  for (int i = 0; i < 16; ++i) {
    auto sig = key->sign(kMessage);
    ASSERT_TRUE(sig);
    // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* p = sig->data();
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig->size()));
    ASSERT_NE(s, nullptr);
    EXPECT_LE(BN_cmp(ECDSA_SIG_get0_s(s), half), 0);
    ECDSA_SIG_free(s);
  }
  BN_free(half);
  EC_GROUP_free(group);
}

TEST(Keys, Secp256k1UncompressedPointsAreStoredCompressed) {
  auto key = PrivateKey::generate_secp256k1();
  ASSERT_TRUE(key);
  const auto compressed = key->public_key().data();
  // A compressed point is a prefix byte and the 32-byte x; the uncompressed form has a prefix, x
  // and y, 65 bytes in all.
  ASSERT_EQ(compressed.size(), 33u);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  EC_POINT* point = EC_POINT_new(group);
  ASSERT_EQ(EC_POINT_oct2point(group, point, compressed.data(), compressed.size(), nullptr), 1);
  std::vector<std::uint8_t> uncompressed(65);
  ASSERT_EQ(EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, uncompressed.data(), 65, nullptr), 65u);
  EC_POINT_free(point);
  EC_GROUP_free(group);
  auto pub = PublicKey::from_data(KeyType::Secp256k1, uncompressed);
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_EQ(pub->data().size(), 33u);
  // Both forms must end as the same stored bytes, or one key would yield two peer IDs.
  EXPECT_EQ(*pub, key->public_key());
}

// Builds a key message from a raw type number and raw data, so tests can pair values no real key
// would have. key_pb(7, {00}) gives 08 07 12 01 00.
std::vector<std::uint8_t> key_pb(std::uint64_t type, const std::vector<std::uint8_t>& data) {
  return protowire::Writer().varint(1, type).bytes(2, data).take();
}

// A well-formed RSA public key of 1024 bits, so that size is the only ground for refusing it.
std::vector<std::uint8_t> small_rsa_spki() {
  EVP_PKEY* k = EVP_RSA_gen(1024);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself; it is copied out and then
  // released with OPENSSL_free.
  const int n = i2d_PUBKEY(k, &der);
  std::vector<std::uint8_t> out(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  return out;
}

// A malformed key protobuf and the error it must give (nullptr: any).
struct BadKey {
  const char* name;
  std::vector<std::uint8_t> pb;
  const char* error;
};

// Key is PublicKey or PrivateKey. If a bad key is accepted, the assertion leaves only this helper:
// its remaining cases are skipped, but the calling test goes on.
template <class Key>
void expect_refused(const std::vector<BadKey>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Key::unmarshal(c.pb);
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(Keys, UnmarshalRejectsBadInputWithClearErrors) {
  auto ed = PrivateKey::generate_ed25519();
  auto ecdsa = PrivateKey::generate_ecdsa();
  ASSERT_TRUE(ed && ecdsa);
  // Length and prefix are right, but no point on the curve has x = 5, so only the curve equation
  // can refuse it.
  auto point = key_pb(2, unhex("02" "0000000000000000000000000000000000000000000000000000000000000005"));
  // In "truncated", 12 20 announces 32 bytes and two follow. In "wrong wire type", 0a is field 1
  // marked as length-delimited where a varint belongs.
  expect_refused<PublicKey>({
      {"empty", {}, "protobuf: required key field missing"},
      {"no data", unhex("0801"), "protobuf: required key field missing"},
      {"unknown type", key_pb(7, unhex("00")), "invalid or unsupported key type"},
      {"truncated", unhex("08011220aabb"), "protobuf: length past end of message"},
      {"wrong wire type", unhex("0a0101"), "protobuf: wrong wire type for key type"},
      {"short ed25519", key_pb(1, std::vector<std::uint8_t>(31)), "expect ed25519 public key data size to be 32"},
      {"point off the curve", point, nullptr},
      {"secp256k1 prefix", key_pb(2, std::vector<std::uint8_t>(33, 7)), "malformed secp256k1 public key"},
      {"rsa garbage", key_pb(0, bytes_of("not der")), nullptr},
      {"rsa too small", key_pb(0, small_rsa_spki()), "rsa keys must be >= 2048 bits to be useful"},
      {"ed25519 as rsa", key_pb(0, ed->public_key().data()), nullptr},
      {"ecdsa as rsa", key_pb(0, ecdsa->public_key().data()), "not actually an rsa public key"},
  });

  // The four bytes dropped are 08 01 for the type and 12 40 for a length of 64. What remains is
  // the 32-byte seed followed by the 32-byte public key.
  auto ed_data = unhex(hex_encode(ed->marshal()).substr(8));  // past "08011240"
  auto wrong_pub = ed_data;
  // Byte 63 is the last of the public half; the seed stays intact, so the two halves no longer
  // belong together.
  wrong_pub[63] ^= 1;
  auto legacy = ed_data;
  // The legacy form repeats the public key after the usual 64 bytes, making 96.
  legacy.insert(legacy.end(), ed_data.begin() + 32, ed_data.end());
  auto bad_legacy = legacy;
  // Damages only the repeated copy, so the first 64 bytes still form a valid key and the copies
  // have to be compared to notice.
  bad_legacy[95] ^= 1;
  // A secp256k1 private key is a number from 1 to the group order minus 1. Zero lies below that
  // range and 32 bytes of ff lie above it, though both have the right size.
  expect_refused<PrivateKey>({
      {"ed25519 size", key_pb(1, std::vector<std::uint8_t>(32)), "expected ed25519 data size to be 64 or 96, got 32"},
      {"ed25519 mismatched public half", key_pb(1, wrong_pub), "ed25519 private key does not match its public key"},
      {"ed25519 legacy mismatch", key_pb(1, bad_legacy), "expected redundant ed25519 public key to be redundant"},
      {"secp256k1 size", key_pb(2, std::vector<std::uint8_t>(31, 1)), "expected secp256k1 data size to be 32"},
      {"secp256k1 zero", key_pb(2, std::vector<std::uint8_t>(32)), "invalid secp256k1 private key"},
      {"secp256k1 order", key_pb(2, std::vector<std::uint8_t>(32, 0xff)), "invalid secp256k1 private key"},
      {"rsa garbage", key_pb(0, bytes_of("nope")), nullptr},
      {"ecdsa garbage", key_pb(3, bytes_of("nope")), nullptr},
  });
  // The legacy 96-byte form is still read.
  auto old = PrivateKey::unmarshal(key_pb(1, legacy));
  ASSERT_TRUE(old) << old.error().text();
  // The legacy form is accepted on reading but written back in the 64-byte form.
  EXPECT_EQ(old->marshal(), ed->marshal());
  // OpenSSL keeps errors in a per-thread queue that outlives the failed call, so the keys refused
  // above must each have had theirs cleared.
  EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left for the next TLS call to trip over
}

}  // namespace
}  // namespace peerexit::crypto
