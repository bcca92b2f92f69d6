/*
 * Converts yamux frame headers between the Header struct and their 12 wire bytes, and renders one
 * as text for messages. encode and decode must agree on the offsets: flags at 2, stream id at 4,
 * length at 8.
 */
#include "p2p/yamux/frame.hpp"

namespace peerexit::p2p::yamux {

HeaderBytes encode(const Header& h) {
  HeaderBytes b{};
  b[0] = h.version;
  b[1] = static_cast<std::uint8_t>(h.type);
  b[2] = static_cast<std::uint8_t>(h.flags >> 8);
  b[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: a stream_id of 0x01020304 is shifted by 24, 16, 8 and 0, giving
    // 01 02 03 04.
    b[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    b[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

Header decode(const std::uint8_t* p) {
  auto be32 = [](const std::uint8_t* q) {
    return (std::uint32_t{q[0]} << 24) | (std::uint32_t{q[1]} << 16) | (std::uint32_t{q[2]} << 8) | q[3];
  };
  Header h;
  h.version = p[0];
  h.type = static_cast<FrameType>(p[1]);
  h.flags = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
  h.stream_id = be32(p + 4);
  h.length = be32(p + 8);
  return h;
}

// Relies on the types running from 0 to go_away (3) without gaps.
bool known_type(std::uint8_t type) { return type <= static_cast<std::uint8_t>(FrameType::go_away); }

std::string describe(const Header& h) {
  return "Vsn:" + std::to_string(h.version) + " Type:" + std::to_string(static_cast<unsigned>(h.type)) +
         " Flags:" + std::to_string(h.flags) + " StreamID:" + std::to_string(h.stream_id) +
         " Length:" + std::to_string(h.length);
}

}  // namespace peerexit::p2p::yamux
