/*
 * Runs both directions of a yamux session on in-memory state. Input is cut into headers and
 * payload; a header updates the stream table, and data is charged to the stream's credit before
 * its bytes are buffered. Stream calls look the stream up by id, act on it and append frames to
 * the queue that take_output() drains. Progress is signalled through lists of accepted and woken
 * ids and a flag for waiting opens, which the caller has to collect. A stream leaves the table
 * only once it is released and also reset, finished by the peer or cut by the session's end. There
 * is no locking, so calls must not overlap.
 */
#include "p2p/yamux/core.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace peerexit::p2p::yamux {

namespace {
// Small payloads are joined until a chunk holds this much.
constexpr std::size_t kPackChunk = 16 * 1024;
}  // namespace

// The client opens odd ids and the other side even ones, so the two can never pick the same id.
Core::Core(bool is_client, Config cfg) : is_client_(is_client), cfg_(std::move(cfg)), next_id_(is_client ? 1 : 2) {
  cfg_.initial_window = std::max(cfg_.initial_window, kInitialWindow);
  cfg_.max_window = std::max(cfg_.max_window, cfg_.initial_window);
  cfg_.max_frame_payload = std::max<std::uint32_t>(cfg_.max_frame_payload, 1);
  // With a backlog of 0, can_open() would hold back our opens and each inbound SYN would be
  // refused.
  cfg_.accept_backlog = std::max<std::size_t>(cfg_.accept_backlog, 1);
}

Core::Clock::time_point Core::now() const { return cfg_.clock ? cfg_.clock() : Clock::now(); }

Core::StreamState* Core::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

std::vector<std::uint32_t> Core::take_accepted() { return std::exchange(accepted_, {}); }
// Ids can repeat here and can name streams that have been erased since, so look each one up again.
std::vector<std::uint32_t> Core::take_woken() { return std::exchange(woken_, {}); }
bool Core::take_open_wake() { return std::exchange(open_wake_, false); }

void Core::take_output(std::vector<std::uint8_t>& into) {
  into.clear();
  if (lent_.empty()) {
    // The swap leaves the caller's emptied buffer behind as the new queue, so its capacity is
    // reused.
    into.swap(out_);
    return;
  }
  into.reserve(output_size());
  std::size_t from = 0;
  // Each `at` counts queued bytes only, not lent ones. With 24 bytes queued and 100 lent at 12,
  // the result is 12 queued, 100 lent, 12 queued.
  for (const Lent& l : lent_) {
    into.insert(into.end(), out_.begin() + static_cast<std::ptrdiff_t>(from), out_.begin() + static_cast<std::ptrdiff_t>(l.at));
    into.insert(into.end(), l.data, l.data + l.n);
    from = l.at;
  }
  into.insert(into.end(), out_.begin() + static_cast<std::ptrdiff_t>(from), out_.end());
  out_.clear();
  lent_.clear();
  lent_bytes_ = 0;
}

void Core::take_output(std::vector<std::uint8_t>& into, std::vector<Lent>& lent) {
  into.clear();
  into.swap(out_);
  lent.clear();
  lent.swap(lent_);
  lent_bytes_ = 0;
}

// `length` is the raw header field: a byte count for data, but a credit, ping value or error code
// for other types. Without `payload`, a data frame's bytes must follow as a Lent entry.
void Core::emit(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                const std::uint8_t* payload) {
  auto h = encode(Header{kVersion, type, flags, id, length});
  out_.insert(out_.end(), h.begin(), h.end());
  if (payload) out_.insert(out_.end(), payload, payload + length);
}

// Only the first failure is recorded. Streams are not ended here; that takes shutdown().
void Core::protocol_error(std::string text) {
  if (failed_ || ended_) return;
  emit(FrameType::go_away, 0, 0, go_away_code::protocol_error);
  local_go_away_ = true;
  failed_ = true;
  error_ = Error(errc::protocol_error, "yamux: " + text);
}

// ---- input

void Core::feed(const Block& block, const std::uint8_t* data, std::size_t n) {
  while (n > 0 && !failed_ && !ended_) {
    if (!in_payload_) {
      // A header can be split over reads: 5 bytes now and the other 7 in the next call still
      // decode as one.
      std::size_t take = std::min(n, kHeaderSize - hfill_);
      std::memcpy(hbuf_.data() + hfill_, data, take);
      hfill_ += take;
      data += take;
      n -= take;
      if (hfill_ == kHeaderSize) {
        hfill_ = 0;
        on_header(decode(hbuf_.data()));
      }
      continue;
    }
    std::size_t take = std::min<std::size_t>(n, payload_left_);
    // The window was checked at the header; the application may have
    // reset or closed the stream since (a payload can span many reads).
    StreamState* s = payload_keep_ ? find(cur_.stream_id) : nullptr;
    if (s && !s->reset && !s->read_closed && !s->released && !ended_) {
      // Tiny frames are packed together, so a peer sending one-byte frames
      // cannot make a window's worth of data cost many times its size.
      auto* bytes = reinterpret_cast<const char*>(data);
      // The size that counts is the piece in this call, not the frame: with the default setting a
      // 40 KiB payload arriving as 30 and 10 KiB is copied.
      if (block && take >= cfg_.slice_from) {
        s->chunks.push_back(Chunk{{}, block, {data, take}});
      } else if (!s->chunks.empty() && !s->chunks.back().block && s->chunks.back().owned.size() + take <= kPackChunk) {
        // Only the last chunk is extended, which keeps the byte order. 10 KiB plus 6 KiB still
        // fits; one byte more starts a new chunk.
        s->chunks.back().owned.append(bytes, take);
      } else {
        s->chunks.emplace_back().owned.assign(bytes, take);
      }
      s->buffered += take;
      wake(cur_.stream_id);
    }
    data += take;
    n -= take;
    payload_left_ -= static_cast<std::uint32_t>(take);
    // FIN or RST flags on a data frame take effect here, after its last byte.
    if (payload_left_ == 0) end_payload();
  }
}

void Core::on_header(const Header& h) {
  ++frames_received_;
  if (h.version != kVersion) return protocol_error("invalid protocol version " + std::to_string(h.version));
  // The switch below has no default, so unknown types must be stopped here.
  if (!known_type(static_cast<std::uint8_t>(h.type))) return protocol_error("invalid message type: " + describe(h));
  switch (h.type) {
    case FrameType::data:
    case FrameType::window_update: return on_stream_header(h);
    case FrameType::ping: return on_ping(h);
    case FrameType::go_away: return on_go_away(h);
  }
}

void Core::on_ping(const Header& h) {
  if (h.has(flag::syn)) {
    emit(FrameType::ping, flag::ack, 0, h.length);
  } else if (h.has(flag::ack) && ping_outstanding_ && h.length == ping_id_) {
    ping_outstanding_ = false;
    // At least one tick, because grant() reads an RTT of zero as not measured yet.
    rtt_ = std::max<Clock::duration>(now() - ping_sent_, Clock::duration(1));
  }
}

void Core::on_go_away(const Header& h) {
  switch (h.length) {
    case go_away_code::normal:
      // No new streams from us; the ones open carry on.
      remote_go_away_ = true;
      // Waiting opens must run again to get their error from open().
      open_wake_ = true;
      return;
    case go_away_code::protocol_error:
      error_ = Error(errc::protocol_error, "the peer sent GoAway: protocol error (code 1)");
      break;
    case go_away_code::internal_error:
      error_ = Error(errc::protocol_error, "the peer sent GoAway: internal error (code 2)");
      break;
    default:
      error_ = Error(errc::protocol_error, "the peer sent GoAway with unknown code " + std::to_string(h.length));
      break;
  }
  // The peer is leaving; nothing to say back.
  failed_ = true;
}

// Flags are handled in order: SYN creates the stream, ACK confirms ours, then the body counts, and
// FIN or RST come last. One frame can therefore open a stream, carry data and finish it.
void Core::on_stream_header(const Header& h) {
  const std::uint32_t id = h.stream_id;
  const bool is_data = h.type == FrameType::data;
  if (h.has(flag::syn) && !find(id)) {
    // Our peer's streams have the other parity: even when we are the client.
    if (id == 0 || (id % 2 == 1) == is_client_) return protocol_error("both endpoints are clients (SYN for stream " + std::to_string(id) + ")");
    // A refused SYN gets no table entry, so payload in the same frame finds no stream and is
    // drained.
    if (local_go_away_ || inbound_unacked_ >= cfg_.accept_backlog ||
        (cfg_.max_streams != 0 && streams_.size() >= cfg_.max_streams)) {
      emit(FrameType::window_update, flag::rst, id, 0);
    } else {
      StreamState& s = streams_[id];
      // Only the target is raised. The credit stays at the protocol's starting value until
      // ensure_ack() announces the rest.
      s.recv_window = cfg_.initial_window;
      s.epoch = now();
      ++inbound_unacked_;
      accepted_.push_back(id);
    }
  } else if (h.has(flag::syn)) {
    // Reusing an id that is still in the table fails the whole session, not just the stream.
    return protocol_error("duplicate stream declared: " + std::to_string(id));
  }

  StreamState* s = find(id);
  if (s && h.has(flag::ack) && s->outbound && !s->acked) {
    forget_unacked(*s);
    open_wake_ = true;
  }
  if (!is_data) {
    // Window updates for streams we no longer know (js sends them after
    // both sides closed) are ignored.
    if (!s) return;
    if (!s->reset) {
      // Added in 64 bits and capped, so a large update cannot wrap the window round to a small
      // one: 4294967000 + 1000 becomes 4294967295.
      std::uint64_t w = std::uint64_t{s->send_window} + h.length;
      s->send_window = static_cast<std::uint32_t>(std::min<std::uint64_t>(w, std::numeric_limits<std::uint32_t>::max()));
      // An update of zero only carries flags and gives a writer nothing to use.
      if (h.length) wake(id);
    }
    return apply_end_flags(id, *s, h.flags);
  }

  // Kept until the payload is through, since end_payload() needs its id and flags.
  cur_ = h;
  payload_left_ = h.length;
  payload_keep_ = false;
  if (s && !s->reset && !s->remote_fin) {
    // The whole frame is charged up front. With 262144 bytes of credit left, a frame of 262145
    // fails the session before any of it is buffered.
    if (h.length > s->recv_credit) {
      return protocol_error("receive window exceeded on stream " + std::to_string(id) + " (" + std::to_string(h.length) +
                  " > " + std::to_string(s->recv_credit) + ")");
    }
    s->recv_credit -= h.length;
    // Credit is spent even if the bytes will be dropped; after close(), end_payload() gives it
    // back.
    payload_keep_ = !s->read_closed && !s->released;
  }
  // Data after a reset or FIN, and data of unknown streams, is drained.
  in_payload_ = h.length > 0;
  // An empty data frame has no bytes to wait for, so its flags apply at once.
  if (!in_payload_) end_payload();
}

void Core::end_payload() {
  in_payload_ = false;
  StreamState* s = find(cur_.stream_id);
  if (!s) return;
  if (s->read_closed && !s->reset) grant(cur_.stream_id, *s, 0);  // dropped bytes: give the window back
  apply_end_flags(cur_.stream_id, *s, cur_.flags);
}

// May erase the stream at the end, so callers must not touch `s` afterwards.
void Core::apply_end_flags(std::uint32_t id, StreamState& s, std::uint16_t flags) {
  if ((flags & flag::fin) && !s.remote_fin && !s.reset) {
    s.remote_fin = true;
    wake(id);
  }
  if ((flags & flag::rst) && !s.reset) {
    s.reset = true;
    s.remote_reset = true;
    forget_unacked(s);
    // A reset by the peer also discards data that was received but not yet read.
    drop_buffer(s);
    wake(id);
  }
  maybe_erase(id);
}

// ---- streams

void Core::forget_unacked(StreamState& s) {
  // ACK, reset and erase all lead here; this check makes each stream leave its backlog count only
  // once.
  if (s.acked) return;
  s.acked = true;
  if (s.outbound) {
    --outbound_unacked_;
    open_wake_ = true;
  } else {
    --inbound_unacked_;
  }
}

// The credit is left alone. With `buffered` at zero, the next grant() counts the dropped bytes as
// consumed.
void Core::drop_buffer(StreamState& s) {
  s.chunks.clear();
  s.head = 0;
  s.buffered = 0;
}

// Until release() the entry stays even after a reset, so that its owner can still query how it
// ended.
void Core::maybe_erase(std::uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamState& s = it->second;
  // Once the peer has ended its side nothing more can arrive that matters;
  // our side, if still open, stays open for the peer until the session ends.
  if (s.released && (s.reset || ended_ || s.remote_fin)) {
    forget_unacked(s);
    streams_.erase(it);
  }
}

// Sends a window update when half the window has been used (or at once when
// flags must go out), growing the window if the last update was less than
// four round trips ago: the peer is then limited by our window, not by the
// path.
void Core::grant(std::uint32_t id, StreamState& s, std::uint16_t flags) {
  // Credit not yet used plus bytes not yet read is what the peer already holds of the window. With
  // a window of 262144, 100000 of credit and 30000 unread, delta is 132144, just over half, so an
  // update goes out.
  std::uint64_t outstanding = std::uint64_t{s.recv_credit} + s.buffered;
  std::uint32_t delta = outstanding >= s.recv_window ? 0 : static_cast<std::uint32_t>(s.recv_window - outstanding);
  if (flags == 0 && delta < s.recv_window / 2) return;
  auto t = now();
  // In that example, doubling the window to 524288 raises delta to 394288. Without a measured RTT
  // the window never grows.
  if (flags == 0 && rtt_ > Clock::duration::zero() && t - s.epoch < 4 * rtt_ && s.recv_window < cfg_.max_window) {
    auto grown = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{s.recv_window} * 2, cfg_.max_window));
    // Only the increase is asked of the budget. If it is refused, the update still goes out with
    // the old window.
    if (may_grow(s, grown - s.recv_window)) {
      s.recv_window = grown;
      delta = outstanding >= s.recv_window ? 0 : static_cast<std::uint32_t>(s.recv_window - outstanding);
    }
  }
  s.epoch = t;
  // Must match the delta sent, or on_stream_header() would judge the peer by a different credit
  // than it was given.
  s.recv_credit += delta;
  emit(FrameType::window_update, flags, id, delta);
}

bool Core::may_grow(StreamState& s, std::uint32_t bytes) {
  // Without a budget, max_window is the only limit.
  if (!s.budgeted) return true;
  auto b = s.budget.lock();
  return b && b->grow(bytes);
}

void Core::set_budget(std::uint32_t id, std::weak_ptr<MemoryBudget> budget) {
  if (StreamState* s = find(id)) {
    // Windows granted before this call are not charged; an unknown id is ignored.
    s->budgeted = true;
    s->budget = std::move(budget);
  }
}

// Reached from read(), write() and close_write(), but sends only once per inbound stream. An
// initial window of 1 MiB makes this first grant 768 KiB, since the peer began with 256 KiB.
void Core::ensure_ack(std::uint32_t id, StreamState& s) {
  if (s.outbound || s.acked) return;
  forget_unacked(s);
  // Also grants what our window has beyond the standard 256 KiB.
  grant(id, s, flag::ack);
}

// Also true when opening is hopeless, so that a waiter stops waiting and gets the error from
// open().
bool Core::can_open() const { return ended_ || failed_ || remote_go_away_ || outbound_unacked_ < cfg_.accept_backlog; }

// Does not check the backlog itself; ask can_open() first.
Result<std::uint32_t> Core::open() {
  if (ended_ || failed_) return ::peerexit::fail(Error(errc::closed, "session shutdown"));
  if (remote_go_away_) return ::peerexit::fail(Error(errc::closed, "remote end is not accepting connections"));
  // Ids are never reused, and stopping here keeps the += 2 below from wrapping round to low ids.
  if (next_id_ >= std::numeric_limits<std::uint32_t>::max() - 1) return ::peerexit::fail(Error(errc::limit_exceeded, "streams exhausted"));
  if (cfg_.max_streams != 0 && streams_.size() >= cfg_.max_streams)
    return ::peerexit::fail(Error(errc::limit_exceeded, "too many streams"));
  std::uint32_t id = next_id_;
  next_id_ += 2;
  StreamState& s = streams_[id];
  s.outbound = true;
  s.recv_window = cfg_.initial_window;
  s.epoch = now();
  ++outbound_unacked_;
  // The SYN travels on a window update that also announces any window above the standard start, so
  // it goes out even with a delta of 0.
  grant(id, s, flag::syn);
  return id;
}

// Reset is reported ahead of closed, and an id no longer in the table counts as reset.
Core::StreamState* Core::usable(std::uint32_t id, bool StreamState::*closed_here, IoResult& r) {
  StreamState* s = find(id);
  if (!s || s->reset || ended_) {
    r.ec = errc::reset;
    return nullptr;
  }
  if (s->*closed_here) {
    r.ec = errc::closed;
    return nullptr;
  }
  return s;
}

IoResult Core::read(std::uint32_t id, std::uint8_t* buf, std::size_t n) {
  IoResult r;
  StreamState* s = usable(id, &StreamState::read_closed, r);
  if (!s) return r;
  // Reading is where a handler first shows it took the stream.
  ensure_ack(id, *s);
  // EOF is reported only when the buffer is empty, so data that came before the FIN is still
  // delivered.
  if (s->buffered == 0) {
    if (s->remote_fin) {
      r.ec = errc::eof;
      maybe_erase(id);
    } else {
      r.would_block = true;
    }
    return r;
  }
  while (r.n < n && !s->chunks.empty()) {
    const Chunk& c = s->chunks.front();
    // `head` marks how far the front chunk has been read. Reading 50 bytes from a 100-byte chunk
    // with head at 60 takes 40, drops the chunk and takes 10 from the next.
    std::size_t take = std::min(n - r.n, c.size() - s->head);
    std::memcpy(buf + r.n, c.data() + s->head, take);
    r.n += take;
    s->head += take;
    if (s->head == c.size()) {
      s->chunks.pop_front();
      s->head = 0;
    }
  }
  s->buffered -= r.n;
  // After a FIN the peer sends no more data, so new credit would be useless.
  if (!s->remote_fin) grant(id, *s, 0);
  return r;
}

// Queues at most one frame per call, so the caller has to come back with the rest when r.n is
// below n.
IoResult Core::write(std::uint32_t id, const std::uint8_t* data, std::size_t n, bool lend) {
  IoResult r;
  StreamState* s = usable(id, &StreamState::local_fin, r);
  if (!s) return r;
  if (n == 0) return r;
  if (s->send_window == 0) {
    r.would_block = true;
    return r;
  }
  // Tested before the frame is added, so the queue can pass the mark by one frame.
  if (output_size() >= cfg_.write_high_water) {
    r.would_block = r.wait_room = true;
    return r;
  }
  ensure_ack(id, *s);
  // With n at 100000 and a send window of 50000, one call takes 50000 bytes.
  auto k = static_cast<std::uint32_t>(std::min<std::size_t>({n, s->send_window, cfg_.max_frame_payload}));
  // Data frames never carry FIN: js drops the payload of such a frame.
  if (lend) {
    emit(FrameType::data, 0, id, k);
    // The header has just been queued, so the end of out_ is exactly where the payload belongs.
    lent_.push_back(Lent{out_.size(), data, k});
    lent_bytes_ += k;
  } else {
    emit(FrameType::data, 0, id, k, data);
  }
  s->send_window -= k;
  r.n = k;
  return r;
}

void Core::close_write(std::uint32_t id) {
  StreamState* s = find(id);
  if (!s || s->reset || s->local_fin || ended_) return;
  // The ACK has to be queued ahead of the FIN for a stream that was never read or written.
  ensure_ack(id, *s);
  emit(FrameType::window_update, flag::fin, id, 0);
  s->local_fin = true;
  wake(id);
  maybe_erase(id);
}

void Core::close(std::uint32_t id) {
  close_write(id);
  // Looked up only now, because close_write() may have erased the stream.
  StreamState* s = find(id);
  if (!s || s->read_closed || s->reset || ended_) return;
  s->read_closed = true;
  drop_buffer(*s);
  // Runs after the buffer is dropped, so the unread bytes count as free window again.
  if (!s->remote_fin) grant(id, *s, 0);
  wake(id);
  maybe_erase(id);
}

void Core::reset(std::uint32_t id) {
  StreamState* s = find(id);
  if (!s || s->reset || ended_) return;
  // If both sides have already sent FIN, the stream is over on the wire and needs no RST.
  if (!(s->local_fin && s->remote_fin)) emit(FrameType::window_update, flag::rst, id, 0);
  s->reset = true;
  forget_unacked(*s);
  drop_buffer(*s);
  wake(id);
  maybe_erase(id);
}

void Core::release(std::uint32_t id) {
  StreamState* s = find(id);
  if (!s) return;
  // Nothing goes on the wire: a handler that returns leaves its stream open,
  // and the peer decides when it ends. What arrives from now on is dropped,
  // with window credit only after an explicit close(); otherwise the peer
  // stalls as if nobody read.
  s->released = true;
  drop_buffer(*s);
  // If the peer has already finished or the stream was reset, the entry goes right away.
  maybe_erase(id);
}

std::uint32_t Core::recv_window(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.recv_window;
}

// Also false once the stream is forgotten, so ask before release().
bool Core::reset_by_peer(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.remote_reset;
}

std::uint32_t Core::send_window(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send_window;
}

std::size_t Core::buffered(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.buffered;
}

// ---- the session

void Core::go_away(std::uint32_t code) {
  // protocol_error() sets the same flag, so at most one GoAway is ever queued.
  if (local_go_away_ || ended_) return;
  local_go_away_ = true;
  emit(FrameType::go_away, 0, 0, code);
}

// Queues no frame and leaves the output already queued in place.
void Core::shutdown() {
  if (ended_) return;
  ended_ = true;
  open_wake_ = true;
  for (auto it = streams_.begin(); it != streams_.end();) {
    drop_buffer(it->second);
    wake(it->first);
    // Streams still held by the application stay, so their waiters can see the reset; release()
    // erases them later.
    if (it->second.released) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
}

void Core::send_ping() {
  if (ping_outstanding_ || ended_ || failed_) return;
  ping_outstanding_ = true;
  ping_sent_ = now();
  // The id is raised first, so the first ping carries 1 and each later one a new value. No timeout
  // is kept here; the caller has to watch ping_outstanding().
  emit(FrameType::ping, flag::syn, 0, ++ping_id_);
}

}  // namespace peerexit::p2p::yamux
