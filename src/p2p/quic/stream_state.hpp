#pragma once
// Per-stream state, owned by the connection while ngtcp2 knows the stream:
// the data we sent must outlive the application's handle until the peer
// acknowledged it. And the queue of streams with something to send.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "util/asio.hpp"

namespace peerexit::p2p::quic {

struct Chunk {
  std::uint64_t offset;
  std::vector<std::uint8_t> data;
};

struct StreamState {
  StreamState(asio::any_io_executor ex, std::int64_t id, bool remote)
      : id(id), remote(remote), read_wake(ex, SteadyClock::time_point::max()),
        write_wake(ex, SteadyClock::time_point::max()) {}

  std::int64_t id;
  bool remote;  // opened by the peer

  // Receive side: bytes the application has not read yet.
  std::vector<std::uint8_t> rbuf;
  std::size_t rhead = 0;
  bool fin_received = false;
  bool reset_received = false;
  bool read_shut = false;  // we stopped reading (close or reset)

  // Send side: [acked, end) is kept; [sent, end) is not yet handed to
  // ngtcp2.
  std::deque<Chunk> chunks;
  std::uint64_t acked = 0;
  std::uint64_t sent = 0;
  std::uint64_t end = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool write_shut = false;  // reset by us, or the peer sent STOP_SENDING
  bool peer_stopped = false;
  bool queued = false;      // in the connection's send queue

  bool closed = false;         // ngtcp2 has forgotten the stream
  bool handle_gone = false;    // the application dropped its handle
  error_code conn_error;       // set when the whole connection ended

  SteadyClock::time_point read_deadline = SteadyClock::time_point::max();
  std::function<void()> on_reset;
  asio::steady_timer read_wake;
  asio::steady_timer write_wake;

  std::size_t readable() const { return rbuf.size() - rhead; }
  bool has_pending() const { return !write_shut && (sent < end || (fin_wanted && !fin_sent)); }

  void wake_reader() { read_wake.cancel(); }
  // The peer abandoned the stream, or the connection ended.
  static void notify_reset(const std::shared_ptr<StreamState>& st);
  void wake_writer() { write_wake.cancel(); }

  void append(const std::uint8_t* p, std::size_t n);
  // Drops unread data; returns how much, for the flow-control credit.
  std::size_t discard();

  // Vectors over [sent, end), at most `max`.
  std::size_t vecs(ngtcp2_vec* out, std::size_t max) const;
  void on_acked(std::uint64_t upto);
};

using StatePtr = std::shared_ptr<StreamState>;

// Streams with data or a FIN to send, in the order they get their turn.
class SendQueue {
 public:
  // Queues `st` unless it is queued already or has nothing to send.
  void push(const StatePtr& st);
  // The stream whose turn it is, after dropping those at the front that
  // ended or have nothing left; null when none.
  StatePtr next();
  // Takes the front stream (`st`) out of the queue.
  void pop(const StatePtr& st);
  // Round robin: `st`, still busy and at the front, goes to the back.
  void rotate(const StatePtr& st);
  void clear() { q_.clear(); }

 private:
  std::deque<StatePtr> q_;
};

}  // namespace peerexit::p2p::quic
