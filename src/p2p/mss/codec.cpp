/*
 * Encodes and decodes multistream messages held in memory. The decoders report need_more for a
 * partial input, so a caller can retry with more bytes.
 */
#include "p2p/mss/codec.hpp"

namespace peerexit::p2p::mss {

void append_message(std::string& out, std::string_view msg) {
  // The length counts the newline: "na" becomes 0x03 'n' 'a' '\n', and 199 bytes announce 200 as
  // 0xc8 0x01.
  std::uint64_t v = msg.size() + 1;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  out.append(msg);
  out.push_back('\n');
}

std::string encode_message(std::string_view msg) {
  std::string out;
  append_message(out, msg);
  return out;
}

Prefix decode_prefix(std::string_view in) {
  Prefix p;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto b = static_cast<std::uint8_t>(in[i]);
    // The tenth byte is shifted by 63, so only its lowest bit fits.
    if (i == kMaxPrefix - 1 && b > 1) {
      p.status = DecodeStatus::error;
      p.error = Error(errc::protocol_error, "varint overflows a 64-bit integer");
      return p;
    }
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      if (v > kMaxMessage) {
        p.status = DecodeStatus::error;
        p.error = Error(errc::protocol_error, "incoming message was too large");
        return p;
      }
      p.status = DecodeStatus::ok;
      p.prefix_len = i + 1;
      p.body_len = static_cast<std::size_t>(v);
      return p;
    }
  }
  return p;  // need more
}

Result<std::string_view> decode_body(std::string_view body) {
  // An announced length of 0 passes decode_prefix and is refused here.
  if (body.empty() || body.back() != '\n')
    return fail(Error(errc::protocol_error, "message did not have trailing newline"));
  body.remove_suffix(1);
  return body;
}

Decoded decode_message(std::string_view in) {
  Decoded d;
  Prefix p = decode_prefix(in);
  if (p.status != DecodeStatus::ok) {
    d.status = p.status;
    d.error = std::move(p.error);
    return d;
  }
  // Cannot wrap, as the prefix was read from `in`; the default status is need_more.
  if (in.size() - p.prefix_len < p.body_len) return d;
  auto body = decode_body(in.substr(p.prefix_len, p.body_len));
  if (!body) {
    d.status = DecodeStatus::error;
    d.error = std::move(body.error());
    return d;
  }
  d.status = DecodeStatus::ok;
  d.consumed = p.prefix_len + p.body_len;
  // A view into `in`, valid only while the caller's buffer is.
  d.msg = *body;
  return d;
}

}  // namespace peerexit::p2p::mss
