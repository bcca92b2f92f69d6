/*
 * Forwards to Asio's socket operations, which report failures through ec instead of throwing.
 */
#include "support/socket_stream.hpp"

#include "util/errors.hpp"

namespace peerexit::testing {

awaitable<std::size_t> SocketStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  std::size_t n = co_await sock_.async_read_some(buf, asio::redirect_error(use_awaitable, ec));
  // Asio's eof is a different code from errc::eof, which MemoryPipeEnd reports and callers can
  // compare with.
  if (ec == asio::error::eof) ec = errc::eof;
  co_return n;
}

awaitable<void> SocketStream::write_all(asio::const_buffer buf, error_code& ec) {
  ec = {};
  co_await asio::async_write(sock_, buf, asio::redirect_error(use_awaitable, ec));
}

void SocketStream::close() {
  error_code ignored;
  sock_.close(ignored);
}

}  // namespace peerexit::testing
