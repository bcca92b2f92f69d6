#pragma once
// multistream-select 1.0.0 messages: uvarint(len(msg)+1) || msg || '\n'.
// Pure code, no I/O: the negotiation and the fuzzer share it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::mss {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Largest accepted length prefix (message plus newline), as go peers enforce.
inline constexpr std::size_t kMaxMessage = 1024;
// A uvarint of a 64-bit value takes at most this many bytes.
inline constexpr std::size_t kMaxPrefix = 10;

void append_message(std::string& out, std::string_view msg);
std::string encode_message(std::string_view msg);

enum class DecodeStatus { ok, need_more, error };

// The length prefix at the front of `in`: on ok, prefix_len bytes of prefix
// announce body_len bytes of body (the newline included).
struct Prefix {
  DecodeStatus status = DecodeStatus::need_more;
  std::size_t prefix_len = 0;
  std::size_t body_len = 0;
  Error error;
};
Prefix decode_prefix(std::string_view in);

// Checks a body of exactly the announced length and strips its newline.
Result<std::string_view> decode_body(std::string_view body);

// One whole message from the front of `in`; `consumed` counts its bytes.
struct Decoded {
  DecodeStatus status = DecodeStatus::need_more;
  std::size_t consumed = 0;
  std::string_view msg;
  Error error;
};
Decoded decode_message(std::string_view in);

}  // namespace peerexit::p2p::mss
