/*
 * Packs and unpacks self-describing hashes. Decoding peels the code and length varints off the
 * front in turn, checks the length against what is left, and returns a view into the caller's
 * buffer, which must outlive it. The encoders return vectors of their own, holding either the data
 * itself or its SHA-256 digest.
 */
#include "multiformats/multihash.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/sha.h>

#include "multiformats/multibase.hpp"
#include "multiformats/varint.hpp"

namespace peerexit::multiformats {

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
  if (len->value > digest.size()) return fail("length greater than remaining number of bytes in buffer");
  // Only a surplus gets here: 12 20 followed by 33 bytes has one left over and is refused.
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
  // The length is a varint too, so 200 bytes of data are announced as C8 01.
  varint::append(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> multihash_sha256(std::span<const std::uint8_t> data) {
  const auto digest = sha256(data);
  // Sized up front: growing a two-byte vector trips GCC 12's bounds warning.
  std::vector<std::uint8_t> out(2 + digest.size());
  // Code 0x12 and length 32 are both below 0x80, so each plain byte is already its own varint.
  out[0] = static_cast<std::uint8_t>(kMultihashSha2_256);
  out[1] = static_cast<std::uint8_t>(digest.size());
  std::copy(digest.begin(), digest.end(), out.begin() + 2);
  return out;
}

}  // namespace peerexit::multiformats
