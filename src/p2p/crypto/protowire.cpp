/*
 * Encodes and decodes protobuf fields one at a time. The writer puts a tag before each value and
 * appends to one buffer, returning itself so calls can be chained. The reader walks its input with
 * a single position, and each field it returns says how its payload was encoded. Length-delimited
 * payloads are views into the input, so the input must outlive the fields.
 */
#include "p2p/crypto/protowire.hpp"

#include "multiformats/varint.hpp"

namespace peerexit::protowire {

// Field 1 with a len payload gives 1 << 3 | 2 = 0x0a. Widening the field number first keeps the
// shift from dropping its top bits.
void Writer::tag(std::uint32_t field, WireType t) {
  varint::append(out_, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint8_t>(t));
}

Writer& Writer::varint(std::uint32_t field, std::uint64_t v) {
  tag(field, WireType::varint);
  varint::append(out_, v);
  return *this;
}

Writer& Writer::bytes(std::uint32_t field, std::span<const std::uint8_t> v) {
  tag(field, WireType::len);
  varint::append(out_, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::string(std::uint32_t field, std::string_view v) {
  return bytes(field, {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
}

Writer& Writer::fixed64(std::uint32_t field, std::uint64_t v) {
  tag(field, WireType::i64);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

Writer& Writer::fixed32(std::uint32_t field, std::uint32_t v) {
  tag(field, WireType::i32);
  // Low byte first on any host: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}

Result<Field> Reader::next() {
  // After an error the reader stays at the end, so a loop on done() ends.
  auto bad = [this](const char* why) {
    pos_ = in_.size();
    return fail(why);
  };
  const auto rest = in_.subspan(pos_);
  const auto key = varint::decode(rest);
  if (!key) return bad("protobuf: malformed field tag");
  const std::uint64_t number = key->value >> 3;
  if (number == 0 || number > 0x1fffffff) return bad("protobuf: invalid field number");
  Field f;
  f.number = static_cast<std::uint32_t>(number);
  std::size_t used = key->length;
  const auto body = rest.subspan(used);
  switch (key->value & 7) {
    case 0: {
      const auto v = varint::decode(body);
      if (!v) return bad("protobuf: malformed varint");
      f.type = WireType::varint;
      f.value = v->value;
      used += v->length;
      break;
    }
    case 1:
    case 5: {
      const std::size_t n = (key->value & 7) == 1 ? 8 : 4;
      if (body.size() < n) return bad("protobuf: truncated fixed-size field");
      f.type = n == 8 ? WireType::i64 : WireType::i32;
      for (std::size_t i = 0; i < n; ++i) f.value |= static_cast<std::uint64_t>(body[i]) << (8 * i);
      used += n;
      break;
    }
    case 2: {
      const auto len = varint::decode(body);
      if (!len) return bad("protobuf: malformed length");
      // Subtracting here, rather than adding to the claimed length, keeps a value near 2^64 from
      // wrapping past the check.
      if (len->value > body.size() - len->length) return bad("protobuf: length past end of message");
      f.type = WireType::len;
      f.bytes = body.subspan(len->length, static_cast<std::size_t>(len->value));
      used += len->length + static_cast<std::size_t>(len->value);
      break;
    }
    default:
      return bad("protobuf: unsupported wire type");
  }
  // The position moves once the whole field is read: for 08 96 01 the tag takes 1 byte and the
  // value 150 takes 2, so it moves by 3.
  pos_ += used;
  return f;
}

}  // namespace peerexit::protowire
