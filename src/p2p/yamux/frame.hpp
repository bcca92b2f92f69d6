#pragma once
// yamux frame headers: 12 bytes, big-endian, the same for every frame type.
// Pure code (no I/O) so the fuzzer and the session share it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace peerexit::p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;
// Every stream starts with this receive window; only window updates change it.
inline constexpr std::uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flag {
inline constexpr std::uint16_t syn = 1;
inline constexpr std::uint16_t ack = 2;
inline constexpr std::uint16_t fin = 4;
inline constexpr std::uint16_t rst = 8;
}  // namespace flag

namespace go_away_code {
inline constexpr std::uint32_t normal = 0;
inline constexpr std::uint32_t protocol_error = 1;
inline constexpr std::uint32_t internal_error = 2;
}  // namespace go_away_code

struct Header {
  std::uint8_t version = kVersion;
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  // Payload size (data), window delta (window update), opaque value (ping)
  // or error code (go away).
  std::uint32_t length = 0;

  bool has(std::uint16_t f) const { return (flags & f) == f; }
  bool operator==(const Header&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

HeaderBytes encode(const Header& h);
// Reads the 12 bytes at p as they are; the caller checks version and type.
Header decode(const std::uint8_t* p);
bool known_type(std::uint8_t type);

// "Vsn:0 Type:1 Flags:1 StreamID:3 Length:0", for error texts.
std::string describe(const Header& h);

}  // namespace peerexit::p2p::yamux
