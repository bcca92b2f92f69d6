#pragma once
// The authorization exchange: over a stream a server opened with
// "/authorization/0.0.1", the agent sends one frame (4-byte big-endian
// length, JSON body with "api_key" and "user_agent") and reads one frame
// whose one-byte body is the status: "1" accepted, "0" refused.
#include <atomic>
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
std::string encodeAuthMessage(std::string_view apiKey, std::string_view userAgent);

// Reads one frame into a one-byte buffer that starts as 0: a body longer
// than one byte fails with "short buffer" (the body is left unread), an
// empty body leaves the 0. A stream ending before the length is complete
// gives "EOF" when nothing of the length arrived, else "unexpected EOF";
// a missing body byte gives "EOF".
awaitable<Result<std::uint8_t>> readAuthResponse(ByteStream& stream);

// One exchange on `stream`: writes the message, reads the status, sets
// `connected` on "1" and logs the outcome. Never closes or resets the
// stream, and never fails: every outcome ends in a log entry.
awaitable<void> authorize(ByteStream& stream, std::string apiKey, std::string userAgent,
                          std::atomic<bool>& connected, log::Logger& logger);

}  // namespace peerexit::client
