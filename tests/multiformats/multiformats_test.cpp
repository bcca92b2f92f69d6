// Varints, base encodings, multihashes and CIDs.
#include <gtest/gtest.h>

#include <limits>
#include <string_view>

#include "multiformats/cid.hpp"
#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/varint.hpp"

namespace peerexit::multiformats {
namespace {

// The hex must be well formed, because the result is unwrapped without a check.
std::vector<std::uint8_t> unhex(std::string_view s) { return hex_decode(s).value(); }
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Varint, EncodesMinimallyAndDecodesBack) {
  // Seven bits go in each byte, lowest group first, with the top bit set while more follow. 300
  // has low bits 0x2c, sent as ac, and 300 >> 7 = 2 ends it as 02. The last row is the largest
  // 63-bit value, which still fits nine bytes.
  const struct {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {421, "a503"},
      {7367777, "e1d8c103"},
      {std::numeric_limits<std::int64_t>::max(), "ffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hex_encode(varint::encode(c.value)), c.hex);
    EXPECT_EQ(varint::size(c.value), std::string_view(c.hex).size() / 2);
    // On minimal input of up to 63 bits the two decoders must agree; they part only in the cases
    // of the next two tests.
    for (auto decode : {varint::decode, varint::decode_multiformat}) {
      auto d = decode(unhex(c.hex), nullptr);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->value, c.value);
      EXPECT_EQ(d->length, std::string_view(c.hex).size() / 2);
    }
  }
  // Protobuf allows the full 64 bits in ten bytes.
  auto max = varint::decode(unhex("ffffffffffffffffff01"));
  // Nine bytes carry 63 bits and the tenth supplies the last one, so 01 is the highest final byte
  // that fits.
  ASSERT_TRUE(max);
  EXPECT_EQ(max->value, std::numeric_limits<std::uint64_t>::max());
}

TEST(Varint, RejectsMalformedInput) {
  using E = varint::DecodeError;
  // The flag picks the decoder. 8000 spells 0 and ff00 spells 127 in two bytes where one would do,
  // which only the multiformat decoder refuses.
  const struct {
    const char* hex;
    bool multiformat;
    E want;
  } cases[] = {
      {"", false, E::truncated},
      {"80", false, E::truncated},
      {"ffff", true, E::truncated},
      {"ffffffffffffffffff02", false, E::overflow},     // 65 bits
      {"ffffffffffffffffffff01", false, E::overflow},   // 11 bytes
      {"ffffffffffffffff8001", true, E::overflow},      // over 63 bits
      {"8000", true, E::not_minimal},
      {"ff00", true, E::not_minimal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    E why{};
    auto d = c.multiformat ? varint::decode_multiformat(unhex(c.hex), &why) : varint::decode(unhex(c.hex), &why);
    EXPECT_FALSE(d);
    EXPECT_EQ(why, c.want);
  }
  // Padding is legal protobuf.
  EXPECT_EQ(varint::decode(unhex("8000"))->value, 0u);
  EXPECT_EQ(varint::multiformat_error_text(E::not_minimal), "varint not minimally encoded");
}

TEST(BaseEncodings, KnownVectorsRoundTrip) {
  // Each leading zero byte becomes a '1' in base58: 0000ff gives "11", then 255 = 4 * 58 + 23
  // gives "5Q". The fbff row makes base64 emit both characters special to the URL-safe alphabet.
  const struct {
    const char* hex;
    const char* b58;
    const char* b32;
    const char* b64url;
  } cases[] = {
      {"", "", "", ""},
      {"00", "1", "aa", "AA"},
      {"0000ff", "115Q", "aaap6", "AAD_"},
      {"66", "2m", "my", "Zg"},
      {"666f6f626172", "t1Zv2yaZ", "mzxw6ytboi", "Zm9vYmFy"},
      {"68656c6c6f20776f726c64", "StV1DL6CwTryKyV", "nbswy3dpeb3w64tmmq", "aGVsbG8gd29ybGQ"},
      {"fbff", "LBG", "7p7q", "-_8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const auto raw = unhex(c.hex);
    EXPECT_EQ(base58btc_encode(raw), c.b58);
    EXPECT_EQ(base32_encode(raw), c.b32);
    // The first flag selects the URL-safe alphabet, the second adds '=' padding.
    EXPECT_EQ(base64_encode(raw, true, false), c.b64url);
    // Empty text is an error for the base58 decoder, unlike base32 and base64, so the empty row
    // can't round-trip there.
    if (!raw.empty()) {
      EXPECT_EQ(base58btc_decode(c.b58), raw);
    }
    EXPECT_EQ(base32_decode(c.b32), raw);
    EXPECT_EQ(base64_decode(c.b64url, true), raw);
  }
  EXPECT_EQ(base64_encode(bytes_of("fo"), false, true), "Zm8=");
  EXPECT_EQ(base64_decode("Zm8=", false), bytes_of("fo"));
  EXPECT_EQ(base32_decode("MZXW6YTBOI======"), bytes_of("foobar"));  // upper case, padded
}

TEST(BaseEncodings, RejectsMalformedText) {
  EXPECT_FALSE(base58btc_decode(""));
  EXPECT_FALSE(base58btc_decode("0OIl"));  // not in the alphabet
  EXPECT_FALSE(base32_decode("m"));        // a dangling character
  // Two characters hold ten bits: one byte and two left over, which must be zero. "my" ends in 00
  // and gives 0x66, while "mz" ends in 01 and would be a second spelling of the same byte.
  EXPECT_FALSE(base32_decode("mz"));       // non-zero trailing bits
  EXPECT_FALSE(base32_decode("my!"));
  EXPECT_FALSE(base64_decode("Z", true));
  EXPECT_FALSE(base64_decode("Zm+v", true));  // '+' is not URL-safe
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Multibase, DecodesEveryPrefixWeAccept) {
  const auto want = bytes_of("foobar");
  // The first character names the encoding and is not part of the data. Upper and lower case
  // prefixes of hex and base32 go with digits of the same case.
  for (const char* text : {"zt1Zv2yaZ", "bmzxw6ytboi", "BMZXW6YTBOI", "cmzxw6ytboi======", "f666f6f626172",
                           "F666F6F626172", "mZm9vYmFy", "uZm9vYmFy", "UZm9vYmFy", "k13x8yd7ywi"}) {
    SCOPED_TRACE(text);
    auto got = multibase_decode(text);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, want);
  }
  EXPECT_EQ(multibase_encode('u', want), "uZm9vYmFy");
  EXPECT_EQ(multibase_encode('b', want), "bmzxw6ytboi");
  EXPECT_EQ(multibase_encode('z', want), "zt1Zv2yaZ");

  EXPECT_EQ(multibase_decode("").error().text(), "cannot decode multibase for zero length string");
  EXPECT_EQ(multibase_decode("?abc").error().text(), "selected encoding not supported");
  EXPECT_FALSE(multibase_decode("b!!"));
}

TEST(Multihash, DecodesAndRejectsLikeGoMultihash) {
  const auto sha = multihash_sha256(bytes_of("abc"));
  // The header is 12 for sha2-256 and 20 for a length of 32 bytes, followed by the digest.
  EXPECT_EQ(hex_encode(sha), "1220ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto d = decode_multihash(sha);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, kMultihashSha2_256);
  EXPECT_EQ(d->digest.size(), 32u);
  // Code 00 is the identity hash: the two input bytes are stored as they are after their length,
  // 02.
  EXPECT_EQ(hex_encode(multihash_identity(bytes_of("ab"))), "00026162");

  // A digest shorter than its stated length and one with surplus bytes are both refused. The last
  // two rows fail earlier, on the varint that holds the hash code.
  const struct {
    const char* hex;
    const char* error;
  } bad[] = {
      {"12", "multihash too short. must be >= 2 bytes"},
      {"1220aabb", "length greater than remaining number of bytes in buffer"},
      {"1201aabb", "multihash length inconsistent: expected 1; got 3"},
      {"8000", "varint not minimally encoded"},
      {"ffffffffffffffffff", "varints larger than uint63 not supported"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.hex);
    auto r = decode_multihash(unhex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Cid, DecodesV0AndV1) {
  const auto mh = multihash_sha256(bytes_of("abc"));
  const auto v1 = "b" + base32_encode(encode_cid_v1(kCodecLibp2pKey, mh));
  auto c = decode_cid(v1);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->version, 1u);
  EXPECT_EQ(c->codec, kCodecLibp2pKey);
  // The field keeps the whole multihash with its header, not just the digest.
  EXPECT_EQ(c->multihash, mh);

  // Version 0 is the bare multihash in base58, with no multibase prefix, version or codec, so the
  // codec is implied as 0x70.
  auto v0 = decode_cid(base58btc_encode(mh));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->version, 0u);
  EXPECT_EQ(v0->codec, 0x70u);

  EXPECT_EQ(decode_cid("b").error().text(), "invalid cid: cid too short");
  EXPECT_EQ(decode_cid("b" + base32_encode(unhex("0272"))).error().text(),
            "invalid cid: expected 1 as the cid version number, got: 2");
  // Version and codec are fine here, but the multihash promises 32 digest bytes and brings one.
  EXPECT_FALSE(decode_cid("b" + base32_encode(unhex("01721220aa"))));
}

}  // namespace
}  // namespace peerexit::multiformats
