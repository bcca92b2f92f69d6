#include "cmd/privkey.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace peerexit::cmd {
namespace {

TEST(GeneratePrivKey, MakesAFreshTwoPrimeRsa2048KeyEachTime) {
  auto a = generatePrivKey();
  auto b = generatePrivKey();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();

  EXPECT_EQ(a->type(), crypto::KeyType::RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(a->evp()), 2048);
  EXPECT_NE(a->marshal(), b->marshal());
  EXPECT_FALSE(a->public_key() == b->public_key());

  // PKCS #1 RSAPrivateKey: SEQUENCE { INTEGER version, ... }; version 0
  // means exactly two primes.
  const auto der = a->rsa_pkcs1_der();
  ASSERT_GT(der.size(), 7u);
  EXPECT_EQ(der[0], 0x30);
  const std::size_t body = (der[1] & 0x80) ? 2 + (der[1] & 0x7F) : 2;
  EXPECT_EQ(std::vector<std::uint8_t>(der.begin() + body, der.begin() + body + 3),
            (std::vector<std::uint8_t>{0x02, 0x01, 0x00}));

  // The key works as the libp2p identity: it survives its protobuf form
  // and its signatures verify under its public key.
  auto again = crypto::PrivateKey::unmarshal(a->marshal());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  constexpr std::string_view msg = "identity";
  const std::vector<std::uint8_t> bytes(msg.begin(), msg.end());
  auto sig = again->sign(bytes);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(a->public_key().verify(bytes, *sig));
  EXPECT_FALSE(b->public_key().verify(bytes, *sig));
}

}  // namespace
}  // namespace peerexit::cmd
