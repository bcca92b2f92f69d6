/*
 * Decodes the text form of a CID into version, codec and multihash, and builds the binary form of
 * a CIDv1. decode_cid undoes the text encoding first, then reads two varints from the front and
 * takes the rest as the multihash.
 */
#include "multiformats/cid.hpp"

#include <string>

#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"
#include "multiformats/varint.hpp"

namespace peerexit::multiformats {

namespace {
Error invalid_cid(std::string_view why) { return Error("invalid cid: " + std::string(why)); }
}  // namespace

Result<Cid> decode_cid(std::string_view text) {
  if (text.size() < 2) return fail(invalid_cid("cid too short"));
  // This form has no multibase prefix, so it must be recognised before multibase_decode, which
  // would refuse 'Q' as a base.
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
  // For bytes 01 72 <multihash>, both varints have length 1, so the multihash starts at offset 2.
  const auto mh = in.subspan(version->length + codec->length);
  if (auto m = decode_multihash(mh); !m) return fail(invalid_cid(m.error().text()));
  // mh is a view into data, which ends with this call, so the bytes are copied out.
  return Cid{1, codec->value, std::vector<std::uint8_t>(mh.begin(), mh.end())};
}

// Returns raw bytes without a multibase prefix and does not check the multihash.
std::vector<std::uint8_t> encode_cid_v1(std::uint64_t codec, std::span<const std::uint8_t> multihash) {
  std::vector<std::uint8_t> out;
  varint::append(out, 1);
  varint::append(out, codec);
  out.insert(out.end(), multihash.begin(), multihash.end());
  return out;
}

}  // namespace peerexit::multiformats
