#include "p2p/tls/socket_bio.hpp"

#include <algorithm>
#include <cstring>

#include "util/socket_now.hpp"

namespace peerexit::p2p::tls {
namespace {

SocketBio::State* state_of(BIO* b) { return static_cast<SocketBio::State*>(BIO_get_data(b)); }

int bio_write(BIO* b, const char* data, std::size_t len, std::size_t* written) {
  BIO_clear_retry_flags(b);
  auto* st = state_of(b);
  if (st->closed || st->write_error) return 0;
  st->pending.append(data, len);
  *written = len;
  return 1;
}

// Fills the read-ahead buffer from the socket: 1 when it holds bytes.
int fill(BIO* b, SocketBio::State* st) {
  if (!st->in) st->in = std::make_unique_for_overwrite<char[]>(SocketBio::kReadAhead);
  error_code ec;
  const std::size_t n = receive_now(st->fd, st->in.get(), SocketBio::kReadAhead, ec);
  if (n > 0) {
    st->in_head = 0;
    st->in_end = n;
    return 1;
  }
  if (ec == asio::error::eof)
    st->eof = true;
  else if (ec == asio::error::would_block)
    BIO_set_retry_read(b);
  else
    st->read_error = ec;
  return 0;
}

int bio_read(BIO* b, char* out, std::size_t len, std::size_t* got) {
  BIO_clear_retry_flags(b);
  auto* st = state_of(b);
  *got = 0;
  if (st->in_head == st->in_end) {
    if (st->closed) {
      if (!st->read_error) st->read_error = asio::error::operation_aborted;
      return 0;
    }
    if (st->eof || st->read_error || fill(b, st) == 0) return 0;
  }
  const std::size_t n = std::min(len, st->in_end - st->in_head);
  std::memcpy(out, st->in.get() + st->in_head, n);
  st->in_head += n;
  *got = n;
  return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // sending is ours: flush() after the SSL call
    case BIO_CTRL_EOF:
      return state_of(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peerexit socket");
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

SocketBio::SocketBio(Socket sock)
    : sock_(std::move(sock)), st_(std::make_shared<State>(sock_.get_executor(), sock_.native_handle())) {}

SocketBio::~SocketBio() {
  // A flush still waiting (its stream destroyed under it) ends too.
  st_->gone = true;
  st_->closed = true;
  st_->sent.wake();
}

BIO* SocketBio::make_bio() {
  BIO* b = BIO_new(socket_method());
  if (b != nullptr) BIO_set_data(b, st_.get());
  return b;
}

bool SocketBio::receive_more() {
  auto& st = *st_;
  if (st.closed) {
    if (!st.read_error) st.read_error = asio::error::operation_aborted;
    return false;
  }
  if (st.eof || st.read_error) return false;
  if (!st.in) st.in = std::make_unique_for_overwrite<char[]>(kReadAhead);
  // A record cut by the last read moves to the front: at most one record,
  // once per socket read.
  if (st.in_head > 0) {
    const std::size_t left = st.in_end - st.in_head;
    if (left > 0) std::memmove(st.in.get(), st.in.get() + st.in_head, left);
    st.in_head = 0;
    st.in_end = left;
  }
  if (st.in_end == kReadAhead) return true;
  // A stream socket that gave less than asked had nothing more then; asking
  // again would only return EAGAIN. Waiting re-arms the socket, which
  // reports bytes that came in between.
  if (st.drained) return false;
  const std::size_t room = kReadAhead - st.in_end;
  error_code ec;
  const std::size_t n = receive_now(st.fd, st.in.get() + st.in_end, room, ec);
  if (n > 0) {
    st.in_end += n;
    st.drained = n < room;
    return true;
  }
  if (ec == asio::error::eof)
    st.eof = true;
  else if (ec != asio::error::would_block)
    st.read_error = ec;
  return false;
}

awaitable<void> SocketBio::wait_readable(error_code& ec) {
  ec = {};
  if (st_->closed) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  // Cleared before the wait: this object may be gone when it ends.
  st_->drained = false;
  co_await sock_.async_wait(Socket::wait_read, asio::redirect_error(use_awaitable, ec));
}

void SocketBio::cancel() {
  error_code ignored;
  sock_.cancel(ignored);
}

void SocketBio::close() {
  st_->closed = true;
  error_code ignored;
  sock_.shutdown(Socket::shutdown_both, ignored);
  sock_.close(ignored);
  st_->sent.wake();
}

awaitable<void> SocketBio::flush(error_code& ec) {
  send_pending();
  auto st = st_;
  while (!st->write_error && !st->closed && (st->flushing || !st->pending.empty())) co_await st->sent.wait();
  ec = st->closed ? error_code(asio::error::operation_aborted) : st->write_error;
}

void SocketBio::send_pending() {
  auto& st = *st_;
  if (st.flushing || st.pending.empty() || st.write_error || st.closed) return;
  // What the socket takes at once is out without a trip through the event
  // loop, which would cost a queued completion and a poll of the reactor
  // per batch of records.
  error_code ec;
  const std::size_t size = st.pending.size();
  std::size_t done = 0;
  while (done < size && !ec) {
    const std::size_t n = send_now(st.fd, st.pending.data() + done, size - done, ec);
    if (n == 0) break;
    done += n;
  }
  if (ec == asio::error::would_block) ec = {};
  if (ec || done == size) {
    st.write_error = ec;
    st.pending.clear();
    return;
  }
  st.flushing = true;
  st.sending.swap(st.pending);
  st.pending.clear();
  // The rest in one send where the socket takes it (Asio's own condition
  // would cut it into 64 KiB sends).
  const std::size_t left = size - done;
  auto rest = [left](error_code e, std::size_t sent) -> std::size_t { return e ? 0 : left - sent; };
  asio::async_write(sock_, asio::buffer(st.sending.data() + done, left), rest, [this, keep = st_](error_code e, std::size_t) {
    if (!keep->gone) on_sent(e);
  });
}

void SocketBio::on_sent(error_code ec) {
  auto& st = *st_;
  st.flushing = false;
  st.sending.clear();
  if (ec) {
    st.write_error = ec;
  } else {
    // Records written while the last batch went out.
    send_pending();
  }
  if (!st.flushing) st.sent.wake();
}

}  // namespace peerexit::p2p::tls
