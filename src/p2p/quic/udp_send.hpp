#pragma once
// Datagrams out of a connected UDP socket, several per system call where
// the kernel segments them for us (UDP GSO, Linux 4.18 and later).
#include <cstddef>
#include <cstdint>

#include "util/asio.hpp"

namespace peerexit::p2p::quic {

// Sends `len` bytes as datagrams of `seg` bytes each (the last may be
// shorter) in one sendmsg with a UDP_SEGMENT control message. Errors as
// the socket gives them; `gso_unsupported` tells those that mean the
// kernel or the route cannot segment.
error_code send_segments(int fd, const std::uint8_t* data, std::size_t len, std::size_t seg);
bool gso_unsupported(error_code ec);

}  // namespace peerexit::p2p::quic
