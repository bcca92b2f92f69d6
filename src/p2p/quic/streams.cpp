// The connection's streams: ngtcp2's stream events, the operations behind
// the stream handles, and which stream fills the next packet.
#include <algorithm>
#include <cstring>

#include "p2p/quic/connection_impl.hpp"
#include "p2p/quic/quic_stream.hpp"
#include "util/errors.hpp"
#include "p2p/quic/lib_calls.hpp"  // last: renames library calls

namespace peerexit::p2p::quic {

// ---- send scheduling

std::optional<ngtcp2_ssize> Connection::write_step(ngtcp2_path_storage& ps, ngtcp2_tstamp ts, std::uint8_t* out,
                                                   std::size_t cap) {
  StatePtr st = sendq_.next();
  std::array<ngtcp2_vec, 16> vec{};
  std::size_t vcnt = 0;
  std::int64_t sid = -1;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (st) {
    sid = st->id;
    vcnt = st->vecs(vec.data(), vec.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < vcnt; ++i) total += vec[i].len;
    if (st->fin_wanted && st->sent + total == st->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_ssize accepted = -1;
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, cap, &accepted, flags, sid,
                                             vec.data(), vcnt, ts);
  if (st && accepted >= 0) {
    st->sent += static_cast<std::uint64_t>(accepted);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->end) st->fin_sent = true;
    st->wake_writer();
  }
  if (n == NGTCP2_ERR_WRITE_MORE) {
    // Room left in the packet: the stream gave all it could. If it is held
    // by the peer's stream window, it waits for more credit.
    if (st->has_pending()) {
      sendq_.pop(st);
      if (ngtcp2_conn_get_max_stream_data_left(conn_, st->id) > 0) queue(st);
    }
    return std::nullopt;
  }
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    sendq_.pop(st);
    if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // The peer asked us to stop sending (STOP_SENDING), or the stream is
      // gone: writes fail from now on.
      st->write_shut = true;
      st->peer_stopped = true;
      st->wake_writer();
    }
    return std::nullopt;
  }
  if (n >= 0 && st) sendq_.rotate(st);
  return n;
}

// ---- ngtcp2 side

void Connection::post_accept(const StatePtr& st) {
  auto self = shared_from_this();
  asio::post(ex_, [self, st] {
    auto s = std::make_shared<QuicStream>(self, st);
    if (self->accept_ && !self->closed_) {
      self->accept_(std::move(s));
    } else {
      s->reset();
    }
  });
}

int Connection::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // we allow none; ngtcp2 refuses them
  auto st = std::make_shared<StreamState>(ex_, id, true);
  streams_[id] = st;
  if (!started_) {
    pending_accepts_.push_back(st);
    return 0;
  }
  post_accept(st);
  return 0;
}

void Connection::credit(std::int64_t id, std::size_t n, bool stream_too) {
  if (n == 0 || closed_) return;
  if (stream_too) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

int Connection::on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t len) {
  auto st = find(id);
  if (!st) return 0;
  if (st->read_shut || st->reset_received) {
    // Nobody will read it: hand the credit straight back.
    if (len > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
    }
  } else if (st->handle_gone) {
    // Released without close(): dropped, and only the connection's window
    // reopens, so the other streams are not starved while this one stalls
    // its sender (as a yamux stream does).
    if (len > 0) ngtcp2_conn_extend_max_offset(conn_, len);
  } else if (len > 0) {
    st->append(data, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
  st->wake_reader();
  return 0;
}

int Connection::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto st = find(id);
  if (!st) return 0;
  st->on_acked(offset + len);
  st->wake_writer();
  return 0;
}

int Connection::on_stream_reset(std::int64_t id) {
  auto st = find(id);
  if (!st) return 0;
  st->reset_received = true;
  std::size_t dropped = st->discard();
  if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
  st->wake_reader();
  StreamState::notify_reset(st);
  return 0;
}

int Connection::on_extend_stream_data(std::int64_t id) {
  if (auto st = find(id)) queue(st);
  return 0;
}

int Connection::on_stream_close(std::int64_t id) {
  auto st = find(id);
  if (!st) return 0;
  st->closed = true;
  if (st->has_pending()) st->write_shut = true;  // reset before all was sent
  st->chunks.clear();
  st->wake_reader();
  st->wake_writer();
  forget(id);
  // The peer may open another stream in its place.
  if (st->remote) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

void Connection::forget(std::int64_t id) { streams_.erase(id); }

// ---- application side

awaitable<Result<StreamPtr>> Connection::open_stream() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return fail(reason_);
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto st = std::make_shared<StreamState>(ex_, id, false);
      streams_[id] = st;
      co_return std::make_shared<QuicStream>(self, st);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return fail(Error(std::string("quic: ") + ngtcp2_strerror(rv)));
    // The peer's stream limit: wait until it allows more.
    open_wake_.expires_at(SteadyClock::time_point::max());
    error_code ignored;
    co_await open_wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
}

awaitable<std::size_t> Connection::read(StatePtr st, asio::mutable_buffer buf, error_code& ec) {
  auto self = shared_from_this();
  ec = {};
  for (;;) {
    std::size_t avail = st->readable();
    if (avail > 0 && !st->read_shut) {
      if (buf.size() == 0) co_return 0;
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), st->rbuf.data() + st->rhead, n);
      st->rhead += n;
      if (st->rhead == st->rbuf.size()) {
        st->rbuf.clear();
        st->rhead = 0;
      }
      credit(st->id, n, !st->closed);
      co_return n;
    }
    if (st->reset_received) {
      ec = make_error_code(errc::reset);
    } else if (st->read_shut) {
      ec = make_error_code(errc::closed);
    } else if (st->fin_received) {
      ec = make_error_code(errc::eof);
    } else if (st->conn_error) {
      ec = st->conn_error;
    } else if (st->read_deadline != SteadyClock::time_point::max() && SteadyClock::now() >= st->read_deadline) {
      ec = make_error_code(errc::timeout);
    }
    if (ec) co_return 0;
    st->read_wake.expires_at(st->read_deadline);
    error_code ignored;
    co_await st->read_wake.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
}

awaitable<void> Connection::write(StatePtr st, asio::const_buffer buf, error_code& ec) {
  auto self = shared_from_this();
  ec = {};
  const auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    if (st->write_shut || st->fin_wanted || st->closed) {
      ec = st->conn_error ? st->conn_error : make_error_code(st->fin_wanted && !st->write_shut ? errc::closed
                                                                                              : errc::reset);
      co_return;
    }
    std::uint64_t used = st->end - st->acked;
    if (used < cfg_.send_buffer) {
      std::size_t n = std::min<std::size_t>(left, cfg_.send_buffer - used);
      st->chunks.push_back(Chunk{st->end, std::vector<std::uint8_t>(p, p + n)});
      st->end += n;
      p += n;
      left -= n;
      queue(st);
      schedule_flush();
      continue;
    }
    // Backpressure: wait until the peer acknowledged some of it.
    st->write_wake.expires_at(SteadyClock::time_point::max());
    error_code ignored;
    co_await st->write_wake.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
}

void Connection::shutdown_write(const StatePtr& st) {
  if (st->fin_wanted || st->write_shut || st->closed) return;
  st->fin_wanted = true;
  queue(st);
  schedule_flush();
}

void Connection::shutdown_read(const StatePtr& st) {
  if (st->read_shut) return;
  st->read_shut = true;
  std::size_t dropped = st->discard();
  if (!st->closed && !closed_) {
    // No STOP_SENDING: what the peer still sends is dropped and its window
    // given back, as a closed yamux stream does, so the peer's writes do
    // not fail because we stopped reading.
    credit(st->id, dropped, true);
  } else if (!closed_ && dropped > 0) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
  }
  st->wake_reader();
}

void Connection::reset_stream(const StatePtr& st) {
  bool had_read = st->read_shut;
  st->read_shut = true;
  st->write_shut = true;
  std::size_t dropped = st->discard();
  if (!st->closed && !closed_) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
    // RESET_STREAM and STOP_SENDING both.
    if (had_read) {
      ngtcp2_conn_shutdown_stream_write(conn_, st->id, kNoError);
    } else {
      ngtcp2_conn_shutdown_stream(conn_, st->id, kNoError);
    }
    schedule_flush();
  } else if (!closed_ && dropped > 0) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
  }
  st->wake_reader();
  st->wake_writer();
}

void Connection::handle_dropped(const StatePtr& st) {
  st->handle_gone = true;
  // Nothing goes on the wire: what we wrote is still delivered (and a FIN
  // asked for still sent), and the stream stays open for the peer until it
  // ends its side or the connection ends. Unread data is dropped.
  if (st->read_shut) return;
  std::size_t dropped = st->discard();
  if (!closed_ && dropped > 0) {
    ngtcp2_conn_extend_max_offset(conn_, dropped);
    schedule_flush();
  }
  st->wake_reader();
}

}  // namespace peerexit::p2p::quic
