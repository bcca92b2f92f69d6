/*
 * Buffers a stream's received and unacknowledged sent bytes, and keeps the round-robin queue of
 * streams waiting to send. Chunks stay in place until acknowledged because ngtcp2 keeps pointers
 * into them for retransmission.
 */
#include "p2p/quic/stream_state.hpp"

#include <algorithm>
#include <utility>

namespace peerexit::p2p::quic {

void StreamState::notify_reset(const std::shared_ptr<StreamState>& st) {
  if (!st->on_reset) return;
  // Posted, and looked up when it runs: the handler may be removed.
  asio::post(st->read_wake.get_executor(), [st] {
    // Emptied before the call, so two posted notices run the handler once.
    if (auto h = std::exchange(st->on_reset, nullptr)) h();
  });
}

void StreamState::append(const std::uint8_t* p, std::size_t n) {
  // Read bytes are erased only once they fill half the buffer, so each erase moves no more bytes
  // than it frees.
  if (rhead > 0 && rhead >= rbuf.size() / 2) {
    rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rhead));
    rhead = 0;
  }
  rbuf.insert(rbuf.end(), p, p + n);
}

std::size_t StreamState::discard() {
  std::size_t n = readable();
  rbuf.clear();
  rbuf.shrink_to_fit();
  rhead = 0;
  return n;
}

std::size_t StreamState::vecs(ngtcp2_vec* out, std::size_t max) const {
  std::size_t n = 0;
  for (const auto& c : chunks) {
    if (n == max) break;
    std::uint64_t c_end = c.offset + c.data.size();
    if (c_end <= sent) continue;
    // With 120 bytes sent, a 50-byte chunk at offset 100 skips 20 and offers 30.
    std::uint64_t skip = sent > c.offset ? sent - c.offset : 0;
    out[n].base = const_cast<std::uint8_t*>(c.data.data()) + skip;
    out[n].len = static_cast<std::size_t>(c.data.size() - skip);
    ++n;
  }
  return n;
}

void StreamState::on_acked(std::uint64_t upto) {
  acked = std::max(acked, upto);
  while (!chunks.empty() && chunks.front().offset + chunks.front().data.size() <= acked) chunks.pop_front();
}

void SendQueue::push(const StatePtr& st) {
  if (st->queued || !st->has_pending()) return;
  st->queued = true;
  q_.push_back(st);
}

StatePtr SendQueue::next() {
  while (!q_.empty()) {
    StatePtr front = q_.front();
    if (!front->closed && front->has_pending()) return front;
    front->queued = false;
    q_.pop_front();
  }
  return nullptr;
}

// `st` must be what next() just returned: the front is removed unchecked.
void SendQueue::pop(const StatePtr& st) {
  q_.pop_front();
  st->queued = false;
}

void SendQueue::rotate(const StatePtr& st) {
  if (st->has_pending() && !q_.empty() && q_.front() == st) {
    q_.pop_front();
    q_.push_back(st);
  }
}

}  // namespace peerexit::p2p::quic
