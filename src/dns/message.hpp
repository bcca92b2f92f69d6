#pragma once
// DNS wire messages: building our one-question query and reading replies a
// piece at a time. Reading is lazy on purpose: the acceptance rules look at
// the header, then the question, then answer records one by one, and a bad
// record late in a reply must not spoil the ones before it.
//
// No Asio here: this is fed untrusted bytes and gets fuzzed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace peerexit::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kRcodeSuccess = 0;
inline constexpr std::uint8_t kRcodeServerFailure = 2;
inline constexpr std::uint8_t kRcodeNameError = 3;

// The largest reply we read over UDP.
inline constexpr std::size_t kMaxUdpReply = 1232;

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  std::uint8_t rcode = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;
};

struct Question {
  std::string name;  // presentation form, absolute ("example.com.")
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
};

struct ResourceHeader {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  std::uint32_t ttl = 0;
  std::uint16_t length = 0;
};

// The query we send: `id`, only RD set, one question of class IN, nothing
// else. Empty when `name` cannot be written as a DNS name (not absolute, an
// empty label, a label over 63 bytes, over 255 bytes in all).
std::optional<std::vector<std::uint8_t>> build_query(std::uint16_t id, std::string_view name,
                                                     std::uint16_t type);

// ASCII case-insensitive comparison of presentation names.
bool equal_ascii_name(std::string_view a, std::string_view b);

// Walks a reply. Calls must follow the message order: start, questions,
// then answers; a section's reader reports `done` once its records are used.
class Parser {
 public:
  enum class Next { ok, done, error };

  // Reads the 12-byte header. The parser keeps a view of `msg`.
  bool start(std::span<const std::uint8_t> msg, Header& h);

  Next question(Question& q);

  // Reads the header of the next answer record. Asking again without
  // consuming the record returns the same header.
  Next answer_header(ResourceHeader& h);
  // Consumes the record whose header was just read.
  bool skip_answer();
  // Consumes the record whose header was just read, which must be an A
  // (resp. AAAA) record with exactly 4 (resp. 16) bytes of data.
  bool a_resource(std::array<std::uint8_t, 4>& out);
  bool aaaa_resource(std::array<std::uint8_t, 16>& out);
  // Consumes a record whose data is one name (CNAME).
  bool name_resource(std::string& out);

 private:
  enum class Section { header, questions, answers, rest };
  bool take_body(std::uint16_t want_type, std::uint8_t* out, std::size_t n);

  std::span<const std::uint8_t> msg_;
  std::size_t off_ = 0;
  Section section_ = Section::header;
  std::size_t index_ = 0;  // records of the current section already used
  Header header_;
  bool res_valid_ = false;  // a record header was read but not consumed
  std::size_t res_off_ = 0;  // where that record header starts
  std::uint16_t res_type_ = 0;
  std::uint16_t res_len_ = 0;
};

// Reads a possibly compressed name at `off`. Returns the offset after the
// name in place (pointer targets do not count), or nullopt.
std::optional<std::size_t> unpack_name(std::span<const std::uint8_t> msg, std::size_t off,
                                       std::string& name);

}  // namespace peerexit::dns
