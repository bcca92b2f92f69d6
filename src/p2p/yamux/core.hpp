#pragma once
// The yamux protocol as a synchronous state machine: bytes from the peer go
// in through feed(), frames for the peer come out of take_output(), and the
// stream operations act on the stream table in between. No I/O, no timers:
// the Session drives it from its reader, writer and stream coroutines, and
// the fuzzer drives it directly.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/memory_budget.hpp"
#include "p2p/yamux/config.hpp"
#include "p2p/yamux/frame.hpp"
#include "util/errors.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::yamux {

// Outcome of a stream read or write: n bytes moved, or an error, or nothing
// possible yet. A write that would block waits for a window update
// (wait_room false) or for the connection to take queued frames (true).
struct IoResult {
  std::size_t n = 0;
  boost::system::error_code ec;
  bool would_block = false;
  bool wait_room = false;
};

class Core {
 public:
  using Clock = Config::Clock;

  Core(bool is_client, Config cfg);

  // ---- input from the peer
  // Consumes bytes of the connection. A protocol violation queues
  // GoAway(protocol error), makes failed() true and stops all further input.
  void feed(const std::uint8_t* data, std::size_t n) { feed(Block(), data, n); }
  // The same, for bytes the session read into `block`: payload pieces of
  // Config::slice_from bytes or more are kept as slices of it, not copied.
  using Block = std::shared_ptr<const std::uint8_t[]>;
  void feed(const Block& block, const std::uint8_t* data, std::size_t n);

  // Streams the peer opened since the last call, oldest first.
  std::vector<std::uint32_t> take_accepted();
  // Streams whose waiting readers or writers should look again.
  std::vector<std::uint32_t> take_woken();
  // True once when waiting opens may proceed (an ACK arrived, the session ended).
  bool take_open_wake();

  // ---- output for the peer
  // A data frame's payload left in the writer's own buffer instead of
  // copied: it goes out at offset `at` of the queued bytes, and that buffer
  // must stay as it is until the output holding it has been written.
  struct Lent {
    std::size_t at;
    const std::uint8_t* data;
    std::size_t n;
  };
  std::size_t output_size() const { return out_.size() + lent_bytes_; }
  // Swaps the queued frames into `into` (cleared first), lent payloads
  // copied in where they belong.
  void take_output(std::vector<std::uint8_t>& into);
  // The same, lent payloads left where they are: `lent` says where each
  // goes (in order).
  void take_output(std::vector<std::uint8_t>& into, std::vector<Lent>& lent);

  // ---- the session
  bool failed() const { return failed_; }
  bool ended() const { return ended_; }
  // Why the session failed (protocol error found here, or a GoAway with an
  // error code from the peer).
  const Error& error() const { return error_; }
  bool remote_go_away() const { return remote_go_away_; }
  // Queues GoAway(code) once; from then on inbound SYNs are answered with RST.
  void go_away(std::uint32_t code);
  // Ends every stream: their reads and writes fail with errc::reset.
  void shutdown();

  // Keep-alive and RTT: one ping in flight at a time.
  void send_ping();
  bool ping_outstanding() const { return ping_outstanding_; }
  Clock::duration rtt() const { return rtt_; }
  std::uint64_t frames_received() const { return frames_received_; }

  // ---- streams
  // False while accept_backlog of our opens wait for the peer's ACK.
  bool can_open() const;
  Result<std::uint32_t> open();
  IoResult read(std::uint32_t id, std::uint8_t* buf, std::size_t n);
  // `lend`: the payload is not copied but lent (see Lent).
  IoResult write(std::uint32_t id, const std::uint8_t* data, std::size_t n, bool lend = false);
  void close_write(std::uint32_t id);
  // FIN, and stop reading: later data is dropped but its window is still
  // given back so the peer is not stalled.
  void close(std::uint32_t id);
  void reset(std::uint32_t id);
  // The application let go of the stream. Nothing is sent: the stream stays
  // open for the peer (whatever state close_write/close left it in) and is
  // forgotten once the peer ends it or the session ends. Data arriving for
  // it is dropped; its window is credited only after close().
  void release(std::uint32_t id);

  // From now on the stream's window grows only as far as `budget` allows
  // (an expired budget allows nothing more).
  void set_budget(std::uint32_t id, std::weak_ptr<MemoryBudget> budget);

  // The peer reset the stream (false for our own reset).
  bool reset_by_peer(std::uint32_t id) const;
  std::size_t num_streams() const { return streams_.size(); }
  bool has_stream(std::uint32_t id) const { return streams_.count(id) != 0; }
  // Receive window the stream currently aims at (grows with auto-tuning).
  std::uint32_t recv_window(std::uint32_t id) const;
  std::uint32_t send_window(std::uint32_t id) const;
  std::size_t buffered(std::uint32_t id) const;

 private:
  // Received payload: bytes of its own, or a slice of a block read.
  struct Chunk {
    std::string owned;
    Block block;
    std::span<const std::uint8_t> slice;  // within *block
    const std::uint8_t* data() const {
      return block ? slice.data() : reinterpret_cast<const std::uint8_t*>(owned.data());
    }
    std::size_t size() const { return block ? slice.size() : owned.size(); }
  };

  struct StreamState {
    bool outbound = false;
    bool acked = false;  // outbound: the peer's ACK came; inbound: we sent ours
    bool local_fin = false;
    bool remote_fin = false;
    bool reset = false;
    bool remote_reset = false;
    bool read_closed = false;
    bool released = false;
    std::uint32_t send_window = kInitialWindow;
    std::uint32_t recv_credit = kInitialWindow;  // bytes the peer may still send
    std::uint32_t recv_window = kInitialWindow;  // what we aim to grant
    Clock::time_point epoch{};
    bool budgeted = false;
    std::weak_ptr<MemoryBudget> budget;
    std::deque<Chunk> chunks;
    std::size_t head = 0;  // bytes of chunks.front() already read
    std::size_t buffered = 0;
  };

  Clock::time_point now() const;
  StreamState* find(std::uint32_t id);
  // The stream, if it is live and `closed_here` (our read or write side) is
  // still open; else null with the error to report in r.
  StreamState* usable(std::uint32_t id, bool StreamState::*closed_here, IoResult& r);
  void emit(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
            const std::uint8_t* payload = nullptr);
  void protocol_error(std::string text);
  void on_header(const Header& h);
  void on_stream_header(const Header& h);
  void on_ping(const Header& h);
  void on_go_away(const Header& h);
  void end_payload();
  void apply_end_flags(std::uint32_t id, StreamState& s, std::uint16_t flags);
  void wake(std::uint32_t id) { woken_.push_back(id); }
  void forget_unacked(StreamState& s);
  void ensure_ack(std::uint32_t id, StreamState& s);
  void grant(std::uint32_t id, StreamState& s, std::uint16_t flags);
  bool may_grow(StreamState& s, std::uint32_t bytes);
  void drop_buffer(StreamState& s);
  void maybe_erase(std::uint32_t id);

  const bool is_client_;
  Config cfg_;
  std::unordered_map<std::uint32_t, StreamState> streams_;
  std::uint32_t next_id_;
  std::size_t inbound_unacked_ = 0;
  std::size_t outbound_unacked_ = 0;

  // Parser: a header being collected, or the payload of a data frame.
  HeaderBytes hbuf_{};
  std::size_t hfill_ = 0;
  bool in_payload_ = false;
  Header cur_;
  std::uint32_t payload_left_ = 0;
  bool payload_keep_ = false;  // append to cur_.stream_id's buffer, else drop

  std::vector<std::uint8_t> out_;
  std::vector<Lent> lent_;
  std::size_t lent_bytes_ = 0;
  std::vector<std::uint32_t> accepted_;
  std::vector<std::uint32_t> woken_;
  bool open_wake_ = false;

  bool failed_ = false;
  bool ended_ = false;
  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  Error error_;

  std::uint32_t ping_id_ = 0;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_{};
  Clock::duration rtt_{0};
  std::uint64_t frames_received_ = 0;
};

}  // namespace peerexit::p2p::yamux
