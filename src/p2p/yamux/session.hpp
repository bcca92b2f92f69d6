#pragma once
// A yamux session over one secured connection: the muxer of TCP+TLS links.
// One reader coroutine feeds the protocol core and hands new streams to the
// accept handler; one writer coroutine puts the queued frames on the
// connection, so frames never interleave; an optional keep-alive coroutine
// pings an idle peer. Everything runs on the connection's executor.
#include <memory>
#include <unordered_map>

#include "p2p/muxed_conn.hpp"
#include "p2p/yamux/config.hpp"
#include "p2p/yamux/core.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"

namespace peerexit::p2p::yamux {

class YamuxStream;

class Session final : public MuxedConn, public std::enable_shared_from_this<Session> {
 public:
  // is_client: we dialled the connection (our stream ids are odd).
  static std::shared_ptr<Session> make(std::unique_ptr<ByteStream> conn, bool is_client, Config cfg = {});
  ~Session() override;

  // Waits while accept_backlog of our opens are unacknowledged; fails once
  // the session ended or the peer sent GoAway.
  awaitable<Result<StreamPtr>> open_stream() override;
  // Called from the reader for each stream the peer opens, so it must not
  // block (spawn the negotiation). The stream is acknowledged when first
  // used (read, write or close): streams handed over but not yet touched
  // count against accept_backlog, and SYNs beyond it (or beyond
  // max_streams) are refused with RST before reaching the handler. To
  // refuse a stream, reset it. Without a handler every stream is reset.
  void set_accept_handler(AcceptHandler h) override;
  // Called (posted) once with the reason: "EOF" when the peer hung up,
  // errc::closed "session shutdown" after close(), errc::timeout
  // "keepalive timeout", errc::protocol_error for protocol breaks.
  void set_closed_handler(ClosedHandler h) override;
  void start() override;
  // Sends GoAway(normal), ends every stream, then closes the connection once
  // the GoAway is out (or after Config::close_timeout).
  void close() override;
  bool is_closed() const override { return ended_; }
  bool gone() const override { return gone_; }

  // Sends GoAway(normal) without closing: the peer's new streams are refused
  // from now on, the open ones carry on.
  void go_away();
  std::size_t num_streams() const { return core_.num_streams(); }
  SteadyClock::duration rtt() const { return core_.rtt(); }

 private:
  friend class YamuxStream;
  struct Waiters;

  Session(std::unique_ptr<ByteStream> conn, bool is_client, Config cfg);
  std::shared_ptr<YamuxStream> make_stream(std::uint32_t id);
  // Wakes whoever the last core operation concerns and ends the session if
  // the core failed.
  void after_core();
  void notify_reset(const std::shared_ptr<Waiters>& w);
  void finish(Error reason);

  static awaitable<void> reader_loop(std::shared_ptr<Session> self);
  static awaitable<void> writer_loop(std::shared_ptr<Session> self);
  static awaitable<void> keepalive_loop(std::shared_ptr<Session> self);

  asio::any_io_executor ex_;
  std::unique_ptr<ByteStream> conn_;
  Config cfg_;
  Core core_;
  AcceptHandler accept_handler_;
  ClosedHandler closed_handler_;
  std::unordered_map<std::uint32_t, std::weak_ptr<Waiters>> waiters_;
  // Timers used as events: waiters sleep until time_point::max() and a
  // cancel() wakes them all. They are never re-armed, so several waiters
  // can share one.
  asio::steady_timer writer_ev_;  // output queued or session ended
  asio::steady_timer room_ev_;    // the writer took the queued output
  asio::steady_timer lent_ev_;    // a batch of output was written (or never will be)
  // Output batches the writer took, and those fully written: a payload lent
  // to the output is free again once the batch holding it is written.
  std::uint64_t batches_taken_ = 0;
  std::uint64_t batches_written_ = 0;
  asio::steady_timer open_ev_;    // an ACK arrived: opens may go on
  asio::steady_timer reader_ev_;  // output shrank below the pause mark
  asio::steady_timer keepalive_timer_;
  asio::steady_timer close_timer_;
  bool started_ = false;
  bool ended_ = false;
  bool writer_done_ = false;
  bool gone_ = false;  // the connection is closed
};

// A stream of a Session. Dropping the last reference sends nothing: the
// stream stays open for the peer until it closes or resets it (or the
// session ends), as a handler that returns without closing leaves it.
class YamuxStream final : public Stream {
 public:
  YamuxStream(std::shared_ptr<Session> session, std::uint32_t id, std::shared_ptr<Session::Waiters> w);
  ~YamuxStream() override;

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  std::size_t readable() const override { return session_->core_.buffered(id_); }
  // FIN, and stop reading (later data is dropped, its window still given back).
  void close() override;
  void close_write() override;
  void reset() override;
  void set_memory_budget(std::weak_ptr<MemoryBudget> budget) override;
  void set_reset_handler(std::function<void()> h) override;
  void set_read_deadline(SteadyClock::time_point when) override;
  asio::any_io_executor get_executor() override;

  std::uint32_t id() const { return id_; }

 private:
  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  std::shared_ptr<Session::Waiters> w_;
};

}  // namespace peerexit::p2p::yamux
