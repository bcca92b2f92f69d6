/*
 * Forwards each operation on a stream handle to the Connection, or to the shared StreamState that
 * both hold. Closing finishes the write side with a FIN, while a reset abandons both directions.
 */
#include "p2p/quic/quic_stream.hpp"

#include "p2p/quic/connection_impl.hpp"

namespace peerexit::p2p::quic {

QuicStream::~QuicStream() { conn_->handle_dropped(st_); }

awaitable<std::size_t> QuicStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  return conn_->read(st_, buf, ec);
}

awaitable<void> QuicStream::write_all(asio::const_buffer buf, error_code& ec) { return conn_->write(st_, buf, ec); }

std::size_t QuicStream::readable() const { return st_->read_shut ? 0 : st_->readable(); }

void QuicStream::close() {
  conn_->shutdown_write(st_);
  conn_->shutdown_read(st_);
}

void QuicStream::close_write() { conn_->shutdown_write(st_); }

void QuicStream::reset() { conn_->reset_stream(st_); }

void QuicStream::set_reset_handler(std::function<void()> h) {
  st_->on_reset = std::move(h);
  // The reset or connection error may have come before the handler was set, so it is reported now.
  // notify_reset() posts, so the handler does not run inside this call.
  if (st_->reset_received || (st_->closed && st_->conn_error)) StreamState::notify_reset(st_);
}

void QuicStream::set_read_deadline(SteadyClock::time_point when) {
  st_->read_deadline = when;
  st_->wake_reader();  // a waiting read re-arms with the new deadline
}

asio::any_io_executor QuicStream::get_executor() { return conn_->executor(); }

}  // namespace peerexit::p2p::quic
