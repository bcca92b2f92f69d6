/*
 * Converts between raw hashes, multihash bytes and content identifiers. Text decoding first undoes
 * base58btc or multibase, then takes varints off the front, and ends by having decode_multihash
 * confirm that the remaining bytes are exactly one multihash. The builders go the other way,
 * writing the prefixes before the payload. No state is kept between calls.
 */
#include "p2p/crypto/multihash.hpp"

#include <climits>
#include <string>

#include <openssl/sha.h>

#include "p2p/crypto/multibase.hpp"
#include "p2p/crypto/varint.hpp"

namespace peerexit::crypto {

// The returned digest points into mh, so those bytes must outlive the view. The two bytes 00 00
// are accepted as code 0 with an empty digest.
Result<MultihashView> decode_multihash(std::span<const std::uint8_t> mh) {
  if (mh.size() < 2) return fail("multihash too short. must be >= 2 bytes");
  varint::DecodeError why{};
  const auto code = varint::decode_multiformat(mh, &why);
  if (!code) return fail(std::string(varint::multiformat_error_text(why)));
  const auto rest = mh.subspan(code->length);
  const auto len = varint::decode_multiformat(rest, &why);
  if (!len) return fail(std::string(varint::multiformat_error_text(why)));
  if (len->value > INT_MAX) return fail("digest too long, supporting only <= 2^31-1");
  const auto digest = rest.subspan(len->length);
  // A claim of too many bytes ends here, so the next check fires only on leftover bytes: 00 01 aa
  // bb claims 1 digest byte but has 2.
  if (len->value > digest.size()) return fail("length greater than remaining number of bytes in buffer");
  if (len->value != digest.size()) {
    return fail("multihash length inconsistent: expected " + std::to_string(len->value) + "; got " +
                std::to_string(code->length + len->length + len->value));
  }
  return MultihashView{code->value, digest};
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::vector<std::uint8_t> multihash_identity(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  varint::append(out, kMultihashIdentity);
  varint::append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> multihash_sha256(std::span<const std::uint8_t> data) {
  const auto digest = sha256(data);
  // Both header values are below 0x80, so each is its own one-byte varint, and the result is 2 +
  // 32 = 34 bytes long.
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(kMultihashSha2_256), 32};
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

}  // namespace peerexit::crypto

namespace peerexit::crypto {

namespace {
Error invalid_cid(std::string_view why) { return Error("invalid cid: " + std::string(why)); }
}  // namespace

Result<Cid> decode_cid(std::string_view text) {
  if (text.size() < 2) return fail(invalid_cid("cid too short"));
  // This form carries no multibase prefix, version or codec, so it must be recognised before
  // multibase_decode would take the Q for a prefix.
  if (text.size() == 46 && text.substr(0, 2) == "Qm") {
    auto raw = base58btc_decode(text);
    if (!raw) return fail("input isn't valid multihash");
    if (auto mh = decode_multihash(*raw); !mh) return fail(mh.error());
    return Cid{0, 0x70, std::move(*raw)};
  }
  auto data = multibase_decode(text);
  if (!data) return fail(data.error());
  const std::span<const std::uint8_t> in(*data);
  varint::DecodeError why{};
  const auto version = varint::decode_multiformat(in, &why);
  if (!version) return fail(invalid_cid(varint::multiformat_error_text(why)));
  if (version->value != 1) {
    return fail(invalid_cid("expected 1 as the cid version number, got: " + std::to_string(version->value)));
  }
  const auto codec = varint::decode_multiformat(in.subspan(version->length), &why);
  if (!codec) return fail(invalid_cid(varint::multiformat_error_text(why)));
  // With version 1 and codec 0x72, one byte each, the multihash starts at offset 2.
  const auto mh = in.subspan(version->length + codec->length);
  if (auto m = decode_multihash(mh); !m) return fail(invalid_cid(m.error().text()));
  return Cid{1, codec->value, std::vector<std::uint8_t>(mh.begin(), mh.end())};
}

// The multihash must already carry its own code and length, as it is appended as it stands.
std::vector<std::uint8_t> encode_cid_v1(std::uint64_t codec, std::span<const std::uint8_t> multihash) {
  std::vector<std::uint8_t> out;
  varint::append(out, 1);
  varint::append(out, codec);
  out.insert(out.end(), multihash.begin(), multihash.end());
  return out;
}

}  // namespace peerexit::crypto
