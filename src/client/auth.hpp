#pragma once
// The authorization exchange: over a stream a server opened with
// "/authorization/0.0.1", the agent sends one frame (4-byte big-endian
// length, JSON body with "api_key" and "user_agent") and reads one frame
// whose one-byte body is the status: "1" accepted, "0" refused.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/logger.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/result.hpp"

namespace peerexit::client {

inline constexpr std::string_view kAuthorizationProtocol = "/authorization/0.0.1";
inline constexpr std::uint8_t authStatusOK = '1';
inline constexpr std::uint8_t authStatusFailed = '0';

// The whole frame, ready for a single write: the length, then
// {"api_key":...,"user_agent":...} with Go-compatible escaping.
std::string encode_auth_message(std::string_view apiKey, std::string_view userAgent);

// Reads one frame into a one-byte buffer that starts as 0: a body longer
// than one byte fails with "short buffer" (the body is left unread), an
// empty body leaves the 0. A stream ending before the length is complete
// gives "EOF" when nothing of the length arrived, else "unexpected EOF";
// a missing body byte gives "EOF".
awaitable<Result<std::uint8_t>> read_auth_response(ByteStream& stream);

// How one exchange ended.
enum class AuthOutcome {
  accepted,  // "1"
  refused,   // "0": the API key is not accepted
  failed,    // the write or the read failed, or the answer is unknown
};

// The time limit of one exchange, from the stream's arrival to the status:
// as long as a stream may take to name its protocol. A server that sends
// nothing for that long is stuck; giving up lets the connection be closed
// and dialled again.
inline constexpr std::chrono::seconds kAuthTimeout{10};

// One exchange on `stream`: writes the message and reads the status, the
// read bounded by `limit` from now. Failures ("failed to write
// authorization message", "failed to read authorization response",
// "unknown server response") are logged here; what follows an accepted or
// refused key is the caller's. Never closes or resets the stream.
awaitable<AuthOutcome> authorize(ByteStream& stream, std::string apiKey, std::string userAgent,
                                 std::chrono::nanoseconds limit, log::Logger& logger);

}  // namespace peerexit::client
