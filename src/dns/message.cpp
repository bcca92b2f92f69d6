/*
 * Writes a name and a type as a DNS query and reads replies one piece at a time. A reader calls
 * start, then question until it reports done, then pairs answer_header with one call that consumes
 * the record. The parser's state is a byte offset, the current section, the count of records used
 * in it and a flag for a record header still waiting for its body. A failed read leaves the
 * section and the count alone. unpack_name decodes the names for all of these reads and works from
 * an offset, not from the parser's state.
 */
#include "dns/message.hpp"

namespace peerexit::dns {
namespace {

constexpr std::size_t kHeaderLen = 12;
constexpr std::size_t kMaxNameLen = 255;  // presentation form with the final dot
constexpr int kMaxPointers = 10;           // a longer chain is taken for a loop

void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

// The caller must have checked that off + 1 lies inside the message. High byte first: 0x01 0x00
// reads as 256.
std::uint16_t get16(std::span<const std::uint8_t> m, std::size_t off) {
  return static_cast<std::uint16_t>(m[off] << 8 | m[off + 1]);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::vector<std::uint8_t>> build_query(std::uint16_t id, std::string_view name,
                                                     std::uint16_t type) {
  if (name.empty() || name.size() > kMaxNameLen || name.back() != '.') return std::nullopt;
  std::vector<std::uint8_t> b;
  // In the message each label's dot becomes a length byte, so a name takes its text size plus one
  // for the closing zero; type and class add the last 4.
  b.reserve(kHeaderLen + name.size() + 1 + 4);
  put16(b, id);
  put16(b, 0x0100);  // RD only
  put16(b, 1);       // one question
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  if (name == ".") {
    b.push_back(0);
  } else {
    // Each dot closes the label that began at `begin`. "a.bc." becomes 1 'a' 2 'b' 'c' 0. Two dots
    // in a row give len 0 and are refused, as is a leading dot.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] != '.') continue;
      std::size_t len = i - begin;
      if (len == 0 || len > 63) return std::nullopt;
      b.push_back(static_cast<std::uint8_t>(len));
      b.insert(b.end(), name.begin() + begin, name.begin() + i);
      begin = i + 1;
    }
    b.push_back(0);
  }
  put16(b, type);
  put16(b, kClassIN);
  return b;
}

bool equal_ascii_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// `cur` follows the bytes, jumps included, while `next` is the offset handed back. With "www" and
// a pointer at offset 40, the length byte is at 40, the text at 41 to 43 and the pointer at 44 and
// 45, so 46 is returned wherever the pointer leads. After a failure `name` may hold the labels
// read so far.
std::optional<std::size_t> unpack_name(std::span<const std::uint8_t> msg, std::size_t off,
                                       std::string& name) {
  name.clear();
  std::size_t cur = off;
  std::size_t next = off;
  int pointers = 0;
  for (;;) {
    if (cur >= msg.size()) return std::nullopt;
    std::uint8_t c = msg[cur++];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          if (name.empty()) name.push_back('.');  // assigning "." trips GCC 12's -Wrestrict
          if (pointers == 0) next = cur;
          return next;
        }
        // `cur` is already past the length byte, so the label must fit in the bytes from here on.
        if (cur + c > msg.size()) return std::nullopt;
        for (std::size_t i = cur; i < cur + c; ++i) {
          // A dot inside a label would make the text form ambiguous.
          if (msg[i] == '.') return std::nullopt;
        }
        name.append(reinterpret_cast<const char*>(msg.data() + cur), c);
        name.push_back('.');
        if (name.size() > kMaxNameLen) return std::nullopt;
        cur += c;
        break;
      }
      case 0xC0: {
        if (cur >= msg.size()) return std::nullopt;
        std::uint8_t c1 = msg[cur++];
        // Only the first pointer ends the name in place; later ones are met at the target and must
        // not move `next`.
        if (pointers == 0) next = cur;
        if (++pointers > kMaxPointers) return std::nullopt;
        // The low 14 bits are an offset from the start of the message: 0xC0 0x0C gives 12, the
        // first byte after the header. A target outside the message is caught at the top of the
        // loop.
        cur = static_cast<std::size_t>((c & 0x3F) << 8 | c1);
        break;
      }
      default:  // 0x40 and 0x80 are reserved label types
        return std::nullopt;
    }
  }
}

bool Parser::start(std::span<const std::uint8_t> msg, Header& h) {
  msg_ = msg;
  off_ = 0;
  section_ = Section::header;
  index_ = 0;
  res_valid_ = false;
  // The section still stands at `header` here, so after a short message the other readers fail
  // instead of using old counts.
  if (msg.size() < kHeaderLen) return false;
  h = Header{};
  h.id = get16(msg, 0);
  std::uint16_t bits = get16(msg, 2);
  h.response = bits & 0x8000;
  h.opcode = static_cast<std::uint8_t>((bits >> 11) & 0xF);
  h.authoritative = bits & 0x0400;
  h.truncated = bits & 0x0200;
  h.recursion_desired = bits & 0x0100;
  h.recursion_available = bits & 0x0080;
  h.rcode = static_cast<std::uint8_t>(bits & 0xF);
  h.questions = get16(msg, 4);
  h.answers = get16(msg, 6);
  h.authorities = get16(msg, 8);
  h.additionals = get16(msg, 10);
  // The parser's own copy of the counts decides when a section ends, whatever the caller does to
  // `h`.
  header_ = h;
  off_ = kHeaderLen;
  section_ = Section::questions;
  return true;
}

Parser::Next Parser::question(Question& q) {
  if (section_ != Section::questions) return section_ < Section::questions ? Next::error : Next::done;
  if (index_ == header_.questions) {
    index_ = 0;
    section_ = Section::answers;
    return Next::done;
  }
  auto after = unpack_name(msg_, off_, q.name);
  // The 4 bytes are type and class. The offset moves only after this check, so a repeated call
  // fails the same way.
  if (!after || *after + 4 > msg_.size()) return Next::error;
  q.type = get16(msg_, *after);
  q.cls = get16(msg_, *after + 2);
  off_ = *after + 4;
  ++index_;
  return Next::ok;
}

Parser::Next Parser::answer_header(ResourceHeader& h) {
  // The last header was not consumed, so go back to its start and read it again.
  if (res_valid_) off_ = res_off_;
  if (section_ != Section::answers) return section_ < Section::answers ? Next::error : Next::done;
  // Cleared before reading, so that a header that fails to parse leaves nothing to consume.
  res_valid_ = false;
  if (index_ == header_.answers) {
    index_ = 0;
    section_ = Section::rest;
    return Next::done;
  }
  auto after = unpack_name(msg_, off_, h.name);
  // 10 bytes of fixed fields follow the name: type 2, class 2, TTL 4, data length 2.
  if (!after || *after + 10 > msg_.size()) return Next::error;
  std::size_t o = *after;
  h.type = get16(msg_, o);
  h.cls = get16(msg_, o + 2);
  h.ttl = static_cast<std::uint32_t>(get16(msg_, o + 4)) << 16 | get16(msg_, o + 6);
  h.length = get16(msg_, o + 8);
  res_valid_ = true;
  res_off_ = off_;
  res_type_ = h.type;
  res_len_ = h.length;
  off_ = o + 10;
  return Next::ok;
}

// A `want_type` of 0 accepts a record of any type and length, which is how skip_answer passes over
// it. Otherwise type and length must both match, so that `out` is filled exactly. On failure the
// record stays unconsumed.
bool Parser::take_body(std::uint16_t want_type, std::uint8_t* out, std::size_t n) {
  if (!res_valid_ || section_ != Section::answers) return false;
  if (want_type != 0 && (res_type_ != want_type || res_len_ != n)) return false;
  if (off_ + res_len_ > msg_.size()) return false;
  for (std::size_t i = 0; i < n; ++i) out[i] = msg_[off_ + i];
  off_ += res_len_;
  res_valid_ = false;
  ++index_;
  return true;
}

bool Parser::skip_answer() { return take_body(0, nullptr, 0); }

bool Parser::a_resource(std::array<std::uint8_t, 4>& out) {
  return take_body(kTypeA, out.data(), out.size());
}

bool Parser::aaaa_resource(std::array<std::uint8_t, 16>& out) {
  return take_body(kTypeAAAA, out.data(), out.size());
}

bool Parser::name_resource(std::string& out) {
  if (!res_valid_ || section_ != Section::answers || off_ + res_len_ > msg_.size()) return false;
  // Decodes against the whole message, since the name may point back to earlier bytes. The offset
  // then moves by the record's stated length, not by where the name ended.
  if (!unpack_name(msg_, off_, out)) return false;
  off_ += res_len_;
  res_valid_ = false;
  ++index_;
  return true;
}

}  // namespace peerexit::dns
