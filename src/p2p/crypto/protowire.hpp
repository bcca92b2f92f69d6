#pragma once
// A minimal protobuf (proto2/proto3) wire-format writer and reader for the
// few small messages libp2p exchanges (keys, identify, signed envelopes).
// The writer emits fields in call order with minimal varints, so output is
// deterministic. The reader checks every length against the input and
// leaves it to the caller to skip unknown fields (they are just returned).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace peerexit::protowire {

enum class WireType : std::uint8_t { varint = 0, i64 = 1, len = 2, i32 = 5 };

class Writer {
 public:
  Writer& varint(std::uint32_t field, std::uint64_t v);
  Writer& boolean(std::uint32_t field, bool v) { return varint(field, v ? 1 : 0); }
  Writer& bytes(std::uint32_t field, std::span<const std::uint8_t> v);
  Writer& string(std::uint32_t field, std::string_view v);
  Writer& fixed64(std::uint32_t field, std::uint64_t v);
  Writer& fixed32(std::uint32_t field, std::uint32_t v);
  // A nested message is a length-delimited field.
  Writer& message(std::uint32_t field, const Writer& nested) { return bytes(field, nested.data()); }

  const std::vector<std::uint8_t>& data() const { return out_; }
  // Moves the encoded bytes out; the writer is empty afterwards.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void tag(std::uint32_t field, WireType t);
  std::vector<std::uint8_t> out_;
};

struct Field {
  std::uint32_t number = 0;
  WireType type = WireType::varint;
  std::uint64_t value = 0;              // varint, i64 and i32 fields
  std::span<const std::uint8_t> bytes;  // len fields (points into the input)

  std::string_view as_string() const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
};

// Usage:
//   Reader r(buf);
//   while (!r.done()) {
//     auto f = r.next();
//     if (!f) return fail(f.error());
//     switch (f->number) { ... default: break; }  // unknown: ignored
//   }
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  // Errors: malformed tag or varint, field number 0, a length past the end
  // of the input, and the deprecated group wire types.
  Result<Field> next();

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace peerexit::protowire
