/*
 * Writes and reads the small DER structure that holds the public key and signature. Encoding
 * builds the two octet strings first, because the outer header needs their total length. Decoding
 * peels elements off with take(), each call handing on the bytes after its element, and refuses
 * leftovers at both levels.
 */
#include "p2p/tls/extension.hpp"

#include <optional>

namespace peerexit::p2p::tls {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kOctetString = 0x04;

void put_header(std::vector<std::uint8_t>& out, std::uint8_t tag, std::size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  std::uint8_t digits[sizeof(std::size_t)];
  int n = 0;
  // Collects the length bytes lowest first, and they are then written in reverse. A length of 300
  // (0x012C) gives 2C, 01 and goes out as 82 01 2C.
  for (std::size_t v = len; v != 0; v >>= 8) digits[n++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(digits[--n]);
}

struct Tlv {
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> rest;
};

// One DER element with the given tag. Long-form lengths must be minimal and
// are capped at 4 length bytes (a certificate extension is far smaller).
std::optional<Tlv> take(std::span<const std::uint8_t> in, std::uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return std::nullopt;
  std::size_t pos = 2;
  std::size_t len = in[1];
  if (len & 0x80) {
    std::size_t n = len & 0x7f;
    // Refuses the indefinite form (n is 0), more than 4 length bytes, a truncated length and a
    // leading zero byte.
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    // A length below 128 must use the short form, so 81 05 is refused where 05 would do.
    if (len < 0x80) return std::nullopt;
    pos += n;
  }
  // pos is at most in.size() here, so the subtraction cannot wrap, whereas adding len to pos could
  // where size_t has 32 bits.
  if (in.size() - pos < len) return std::nullopt;
  return Tlv{in.subspan(pos, len), in.subspan(pos + len)};
}

}  // namespace

std::vector<std::uint8_t> encode_signed_key(const SignedKey& k) {
  std::vector<std::uint8_t> body;
  put_header(body, kOctetString, k.public_key.size());
  body.insert(body.end(), k.public_key.begin(), k.public_key.end());
  put_header(body, kOctetString, k.signature.size());
  body.insert(body.end(), k.signature.begin(), k.signature.end());
  std::vector<std::uint8_t> out;
  put_header(out, kSequence, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<SignedKey> decode_signed_key(std::span<const std::uint8_t> der) {
  auto seq = take(der, kSequence);
  if (!seq || !seq->rest.empty()) return fail("malformed libp2p certificate extension");
  auto key = take(seq->content, kOctetString);
  if (!key) return fail("malformed libp2p certificate extension: no public key");
  auto sig = take(key->rest, kOctetString);
  if (!sig || !sig->rest.empty()) return fail("malformed libp2p certificate extension: no signature");
  return SignedKey{{key->content.begin(), key->content.end()},
                   {sig->content.begin(), sig->content.end()}};
}

}  // namespace peerexit::p2p::tls
