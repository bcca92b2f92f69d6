/*
 * Converts multiaddr values between text and bytes, with the Kind choosing the rules. to_bytes
 * parses text, to_text prints bytes, and validate checks bytes; the p2p, dns and garlic checks are
 * helpers used by both the text and binary paths, so that both refuse the same values. to_text
 * checks nothing and reads fixed offsets, so a value must have the right length and have passed
 * its checks first. Printing uses one spelling per value, which can differ from the text that was
 * parsed.
 */
#include "multiaddr/values.hpp"

#include "multiaddr/text.hpp"
#include "multiformats/cid.hpp"
#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"
#include "util/go_quote.hpp"

namespace peerexit::multiaddr::values {
namespace {

std::string as_string(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes the low n bytes of v in big-endian order, filling from the end: be(4001, 2) gives 0F A1.
// Higher bits are dropped, so callers bound v first.
Bytes be(std::uint64_t v, int n) {
  Bytes out(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
  return out;
}

// Inverse of be for up to 8 bytes; with more, the leading bytes would be shifted out. An empty
// span gives 0.
std::uint64_t from_be(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto x : b) v = v << 8 | x;
  return v;
}

// --- value checks shared by the text and binary paths -------------------

Status p2p_validate(std::span<const std::uint8_t> b) {
  auto mh = multiformats::decode_multihash(b);
  if (!mh) return fail("invalid multihash: " + mh.error().text());
  if (mh->code != multiformats::kMultihashSha2_256 && mh->code != multiformats::kMultihashIdentity) {
    return fail("invalid multihash code " + std::to_string(mh->code) + " expected sha-256 or identity");
  }
  // Only sha2-256 is held to a fixed digest length. An identity multihash carries its data
  // unhashed, so its length varies.
  if (mh->code == multiformats::kMultihashSha2_256 && mh->digest.size() != 32) {
    return fail("invalid digest length " + std::to_string(mh->digest.size()) +
                " for sha256 addr: expected 32");
  }
  return {};
}

Status dns_validate(std::span<const std::uint8_t> b) {
  if (b.empty()) return fail("empty dns addr");
  if (std::find(b.begin(), b.end(), '/') != b.end()) {
    return fail("domain name " + go_quote(as_string(b)) + " contains a slash");
  }
  return {};
}

// want counts the host bytes plus a two-byte port: 10 + 2 for onion, 35 + 2 for onion3. The size
// check must come first, because last(2) needs at least two bytes.
Status onion_port_validate(std::span<const std::uint8_t> b, std::size_t want) {
  if (b.size() != want) {
    return fail("invalid len for onion addr: got " + std::to_string(b.size()) + " expected " +
                std::to_string(want));
  }
  if (from_be(b.last(2)) == 0) return fail("invalid port 0 for onion addr");
  return {};
}

// I2P writes its base64 with "-~" in place of "+/".
constexpr std::string_view kI2pBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";

// With base32, lengths 33 and 34 fall between the two accepted forms and are refused. b holds the
// decoded bytes, so the error text contains them raw rather than as the encoded address.
Status garlic_validate(std::span<const std::uint8_t> b, bool base32) {
  // Base64 destinations are at least 386 bytes; base32 ones are 32 bytes,
  // or at least 35 with an encrypted lease set.
  const bool ok = base32 ? (b.size() == 32 || b.size() >= 35) : b.size() >= 386;
  if (ok) return {};
  return fail("failed to validate garlic addr: " + as_string(b) + " not an i2p base" + (base32 ? "32" : "64") +
              " address. len: " + std::to_string(b.size()));
}

}  // namespace

// The switch's default accepts ip4, ip6, ipcidr, port, memory and none without looking at the
// bytes. Their length has to be right by other means before to_text reads them.
Status validate(Kind kind, std::span<const std::uint8_t> b) {
  switch (kind) {
    case Kind::ip6zone:
      if (b.empty()) return fail("invalid length (should be > 0)");
      if (std::find(b.begin(), b.end(), '/') != b.end()) {
        return fail("IPv6 zone ID contains '/': " + as_string(b));
      }
      return {};
    case Kind::dns: return dns_validate(b);
    case Kind::p2p: return p2p_validate(b);
    case Kind::unix_path:
      // A lone "/" is refused here as too short, so the first and last byte tested below are two
      // different bytes.
      if (b.size() < 2) return fail("byte slice too short: " + std::to_string(b.size()));
      if (b[0] != '/') return fail("path protocol must begin with '/'");
      if (b.back() == '/') return fail("unix socket path must not end in '/'");
      return {};
    case Kind::certhash:
      // Unlike p2p, a certhash is not tied to particular hash functions; whatever decode_multihash
      // accepts will do.
      if (auto mh = multiformats::decode_multihash(b); !mh) return fail(mh.error());
      return {};
    case Kind::onion: return onion_port_validate(b, 12);
    case Kind::onion3: return onion_port_validate(b, 37);
    case Kind::garlic64: return garlic_validate(b, false);
    case Kind::garlic32: return garlic_validate(b, true);
    case Kind::http_path:
      if (b.empty()) return fail("empty http path is not allowed");
      return {};
    default: return {};
  }
}

// --- text -> bytes ---------------------------------------------------------

namespace {

// Parses "<base32 host>:<port>" into the host bytes followed by a big-endian port. The two sizes
// must agree at 5 bits per character: 16 characters are 80 bits or 10 bytes, and 56 are 280 bits
// or 35 bytes.
Result<Bytes> onion_to_bytes(std::string_view s, std::size_t host_chars, std::size_t host_bytes) {
  const auto colon = s.find(':');
  // Exactly one colon is allowed; none and more than one give the same error.
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos) {
    return fail("failed to parse onion addr: " + std::string(s) + " does not contain a port number");
  }
  const auto host = s.substr(0, colon);
  if (host.size() != host_chars) {
    return fail("failed to parse onion addr: " + std::string(s) + " not a Tor onion address");
  }
  auto raw = multiformats::base32_decode(host);
  // The character count alone is not enough: trailing '=' signs count towards host_chars but
  // decode to nothing, so a padded host can come out short.
  if (!raw || raw->size() < host_bytes) {
    return fail("failed to decode base32 onion addr: " + std::string(s));
  }
  raw->resize(host_bytes);
  auto port = text::parse_uint(s.substr(colon + 1), 16);
  if (!port) return fail("failed to parse onion addr: " + port.error().text());
  // Matches the zero-port rule in onion_port_validate, so parsed text does not fail later in
  // validate. A plain port value may be 0.
  if (*port == 0) return fail("failed to parse onion addr: non-zero port");
  auto p = be(*port, 2);
  raw->insert(raw->end(), p.begin(), p.end());
  return std::move(*raw);
}

// Accepts a peer ID as a bare base58 multihash or as a CID, and returns just the multihash in both
// cases. A sha2-256 multihash in base58 starts with "Qm"; an identity one starts with a zero byte,
// which base58 writes as "1".
Result<Bytes> p2p_to_bytes(std::string_view s) {
  Bytes mh;
  if (s.starts_with("Qm") || s.starts_with("1")) {
    auto raw = multiformats::base58btc_decode(s);
    if (!raw) return fail("failed to parse p2p addr: " + std::string(s) + " input isn't valid multihash");
    // p2p_validate decodes the multihash again below. Decoding it here first lets the error for
    // malformed input include the text that was given.
    if (auto m = multiformats::decode_multihash(*raw); !m) {
      return fail("failed to parse p2p addr: " + std::string(s) + " " + m.error().text());
    }
    mh = std::move(*raw);
  } else {
    auto cid = multiformats::decode_cid(s);
    if (!cid) return fail("failed to parse p2p addr: " + std::string(s) + " " + cid.error().text());
    // The codec is dropped from the result, so this is the only place where a CID naming something
    // other than a libp2p key can be refused.
    if (cid->codec != multiformats::kCodecLibp2pKey) {
      return fail("failed to parse p2p addr: " + std::string(s) + " has the invalid codec " +
                  std::to_string(cid->codec));
    }
    mh = std::move(cid->multihash);
  }
  // Both branches meet here, so the hash function and digest length rules hold however the ID was
  // written.
  if (auto v = p2p_validate(mh); !v) return fail(v.error());
  return mh;
}

// Gives -1 for a character that is not a hex digit; query_unescape uses the same -1 for a
// character past the end.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL query unescaping: "+" is a space, "%XX" a byte.
Result<Bytes> query_unescape(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      const int hi = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hex_digit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // Quotes at most three characters, and fewer when the string ends early: "a%4" reports
        // "%4".
        return fail("failed to unescape http path string: invalid URL escape " +
                    go_quote(s.substr(i, std::min<std::size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
      // Skips the two hex digits; the loop's own increment skips the '%'.
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : static_cast<std::uint8_t>(s[i]));
    }
  }
  return out;
}

// Writes what query_unescape reads. The bytes "a/b c" become "a%2Fb+c", so a slash inside the
// value cannot be taken for a component separator. A literal '+' must become "%2B", since a bare
// one reads back as a space.
std::string query_escape(std::span<const std::uint8_t> b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto c : b) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Values written in one of the multiformats' text encodings.
Result<Bytes> encoded_to_bytes(Kind kind, std::string_view s) {
  switch (kind) {
    case Kind::certhash: {
      auto data = multiformats::multibase_decode(s);
      if (!data) return fail(data.error());
      // The decoded multihash is used only as a check. The result is the whole multihash, with its
      // code and length, and without the multibase prefix.
      if (auto mh = multiformats::decode_multihash(*data); !mh) return fail(mh.error());
      return std::move(*data);
    }
    case Kind::onion: return onion_to_bytes(s, 16, 10);
    case Kind::onion3: return onion_to_bytes(s, 56, 35);
    case Kind::garlic64: {
      // Uses I2P's alphabet, so text with '+' or '/' is refused.
      auto b = multiformats::base64_decode_alphabet(s, kI2pBase64);
      if (!b) return fail("failed to decode base64 i2p addr: " + std::string(s) + " illegal base64 data");
      if (auto v = garlic_validate(*b, false); !v) return fail(v.error());
      return std::move(*b);
    }
    case Kind::garlic32: {
      auto b = multiformats::base32_decode(s);
      if (!b) return fail("failed to decode base32 garlic addr: " + std::string(s) + " illegal base32 data");
      if (auto v = garlic_validate(*b, true); !v) return fail(v.error());
      return std::move(*b);
    }
    case Kind::http_path: {
      auto b = query_unescape(s);
      if (!b) return b;
      // Keeps the text path in step with validate, which refuses an empty path too.
      if (b->empty()) return fail("empty http path is not allowed");
      return b;
    }
    default: break;
  }
  // Not reached through to_bytes, which sends only the six kinds handled above.
  return Bytes{};
}

}  // namespace

Result<Bytes> to_bytes(Kind kind, std::string_view s) {
  switch (kind) {
    case Kind::ip4: {
      auto ip = text::parse_ip(s);
      if (!ip || !text::is_v4_mapped(*ip)) return fail("failed to parse ip4 addr: " + std::string(s));
      return Bytes(ip->begin() + 12, ip->end());
    }
    case Kind::ip6: {
      // Dotted IPv4 text is accepted too and stored in its 16-byte mapped form, which to_text
      // prints as "::ffff:a.b.c.d".
      auto ip = text::parse_ip(s);
      if (!ip) return fail("failed to parse ip6 addr: " + std::string(s));
      return Bytes(ip->begin(), ip->end());
    }
    case Kind::ip6zone:
      if (s.empty()) return fail("empty ip6zone");
      if (s.find('/') != std::string_view::npos) return fail("IPv6 zone ID contains '/': " + std::string(s));
      return as_bytes(s);
    case Kind::ipcidr: {
      // Bounded only by the 8 bits of the stored byte, so 0 to 255 are accepted whatever the
      // address family.
      auto v = text::parse_uint(s, 8);
      if (!v) return fail(v.error());
      return Bytes{static_cast<std::uint8_t>(*v)};
    }
    case Kind::port: {
      auto v = text::parse_uint(s, 16);
      if (!v) return fail("failed to parse port addr: " + v.error().text());
      return be(*v, 2);
    }
    case Kind::dns: {
      auto b = as_bytes(s);
      if (auto v = dns_validate(b); !v) return fail(v.error());
      return b;
    }
    case Kind::p2p: return p2p_to_bytes(s);
    // Copied without a check; the rules for unix paths are applied in validate.
    case Kind::unix_path: return as_bytes(s);
    case Kind::certhash:
    case Kind::onion:
    case Kind::onion3:
    case Kind::garlic64:
    case Kind::garlic32:
    case Kind::http_path: return encoded_to_bytes(kind, s);
    case Kind::memory: {
      // The full 64-bit range is allowed and always takes 8 bytes, so small numbers get leading
      // zero bytes.
      auto v = text::parse_uint(s, 64);
      if (!v) return fail(v.error());
      return be(*v, 8);
    }
    case Kind::none: break;
  }
  return Bytes{};
}

// --- bytes -> text (values already validated) ---------------------------

namespace {

// The port sits directly after the host, as onion_to_bytes stored it. base32_encode writes lower
// case, so a host given in upper case is printed in lower case.
std::string onion_to_text(std::span<const std::uint8_t> b, std::size_t host_bytes) {
  // The host part is written as padded base32 minus the padding, which is
  // what Go's StdEncoding gives for 10- and 35-byte inputs (no padding).
  return multiformats::base32_encode(b.first(host_bytes)) + ":" + std::to_string(from_be(b.subspan(host_bytes, 2)));
}

}  // namespace

// The fixed-size reads, such as first<4>() and b[0], have undefined behaviour on a shorter span,
// so the length must be settled before the call.
std::string to_text(Kind kind, std::span<const std::uint8_t> b) {
  switch (kind) {
    case Kind::ip4: return text::format_ip4(b.first<4>());
    case Kind::ip6: return text::format_ip6(b.first<16>());
    case Kind::ipcidr: return std::to_string(b[0]);
    case Kind::port: return std::to_string(from_be(b));
    case Kind::memory: return std::to_string(from_be(b));
    // Peer IDs are printed in base58 even if they were parsed from a CID.
    case Kind::p2p: return multiformats::base58btc_encode(b);
    // Parsing takes any supported multibase, but printing uses 'u', unpadded base64url.
    case Kind::certhash: return multiformats::multibase_encode('u', b);
    case Kind::onion: return onion_to_text(b, 10);
    case Kind::onion3: return onion_to_text(b, 35);
    case Kind::garlic64: return multiformats::base64_encode_alphabet(b, kI2pBase64);
    case Kind::garlic32: return multiformats::base32_encode(b);
    case Kind::http_path: return query_escape(b);
    case Kind::none: return {};
    // ip6zone, dns and unix_path are stored as their own text, so the bytes are returned
    // unchanged.
    default: return as_string(b);
  }
}

}  // namespace peerexit::multiaddr::values
