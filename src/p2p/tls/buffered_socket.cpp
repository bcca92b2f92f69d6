/*
 * Sends queued outgoing records in batches, one send at a time. send_pending() swaps the queued
 * bytes into the buffer being sent, and on_sent() then starts the next batch or wakes flush(),
 * which sleeps on a timer that is cancelled to signal a change. An error from a send is kept and
 * stops later ones, so flush() can report it.
 */
#include "p2p/tls/buffered_socket.hpp"

namespace peerexit::p2p::tls {

BufferedSocket::BufferedSocket(Socket sock)
    : sock_(std::move(sock)), st_(std::make_shared<State>(sock_.get_executor())) {}

// A send still under way holds the state and reads this flag before calling on_sent(), so it does
// not touch a destroyed object.
BufferedSocket::~BufferedSocket() { st_->gone = true; }

void BufferedSocket::cancel(bool sticky) {
  if (sticky) st_->reads_aborted = true;
  error_code ignored;
  sock_.cancel(ignored);
}

void BufferedSocket::close() {
  st_->closed = true;
  error_code ignored;
  sock_.shutdown(Socket::shutdown_both, ignored);
  sock_.close(ignored);
  st_->idle.cancel();
}

void BufferedSocket::end_gather() {
  st_->gathering = false;
  send_pending();
}

awaitable<void> BufferedSocket::flush(error_code& ec) {
  auto st = st_;
  while (!st->write_error && !st->closed && (st->flushing || !st->pending.empty())) {
    st->idle.expires_at(SteadyClock::time_point::max());
    error_code woken;
    co_await st->idle.async_wait(asio::redirect_error(use_awaitable, woken));
  }
  ec = st->closed ? error_code(asio::error::operation_aborted) : st->write_error;
}

void BufferedSocket::send_pending() {
  auto& st = *st_;
  if (st.flushing || st.pending.empty() || st.write_error || st.closed) return;
  st.flushing = true;
  // The socket reads from `sending` while new records grow `pending`, so an append cannot move
  // bytes in flight.
  st.sending.swap(st.pending);
  st.pending.clear();
  // All of it in one send where the socket takes it (Asio's own condition
  // would cut it into 64 KiB sends).
  const std::size_t size = st.sending.size();
  auto rest = [size](error_code ec, std::size_t done) -> std::size_t { return ec ? 0 : size - done; };
  asio::async_write(sock_, asio::buffer(st.sending), rest, [this, keep = st_](error_code ec, std::size_t) {
    if (!keep->gone) on_sent(ec);
  });
}

void BufferedSocket::on_sent(error_code ec) {
  auto& st = *st_;
  st.flushing = false;
  st.sending.clear();
  if (ec) {
    st.write_error = ec;
  } else if (!st.pending.empty() && (!st.gathering || st.pending.size() >= kGatherLimit)) {
    // Records taken while the last batch went out.
    send_pending();
    return;
  }
  st.idle.cancel();
}

}  // namespace peerexit::p2p::tls
