/*
 * Hands the kernel one buffer plus a segment size in a control message, and sorts out which errors
 * mean that segmenting itself is unavailable. With len 3000 and seg 1200 the datagrams carry 1200,
 * 1200 and 600 bytes.
 */
#include "p2p/quic/udp_send.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace peerexit::p2p::quic {

error_code send_segments(int fd, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel takes a 16-bit size, so `seg` must be at most 65535.
  const auto size = static_cast<std::uint16_t>(seg);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  ssize_t n;
  do {
    // Never blocks: a full socket buffer comes back as EAGAIN for the caller to handle, while a
    // signal just repeats the call.
    n = ::sendmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return error_code(errno, boost::system::system_category());
  return {};
}

bool gso_unsupported(error_code ec) {
  // EIO: the device cannot checksum what it would segment; the others: a
  // kernel or socket without UDP_SEGMENT.
  return ec == boost::system::errc::io_error || ec == boost::system::errc::invalid_argument ||
         ec == boost::system::errc::operation_not_supported || ec == boost::system::errc::no_protocol_option;
}

}  // namespace peerexit::p2p::quic
