/*
 * Single non-waiting socket calls, repeated only when a signal interrupts them; waiting for
 * readiness is left to the caller. A successful call leaves ec untouched, so a caller that reuses
 * one clears it first.
 */
#include "util/socket_now.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace peerexit {

std::size_t send_now(int fd, const void* data, std::size_t size, error_code& ec) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

std::size_t receive_now(int fd, void* data, std::size_t size, error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    // recv also returns 0 for a zero-length buffer, so size must be above zero for this to mean
    // the end.
    if (n == 0) {
      ec = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = error_code(errno, asio::error::get_system_category());
    return 0;
  }
}

}  // namespace peerexit
