#pragma once
// The connection driver behind QuicConn: it owns the UDP socket, the
// expiry timer, the ngtcp2 connection and its TLS session, and every
// stream's state. Its parts live in connection.cpp (set-up, reading,
// writing, timers), closing.cpp (how it ends, and the reasons given) and
// streams.cpp (stream events and the streams' operations).
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/quic/connection.hpp"
#include "p2p/quic/stream_state.hpp"
#include "p2p/quic/tls_session.hpp"

namespace peerexit::p2p::quic {

// Application error code of our resets and of a clean close; go-libp2p
// uses 0 for both.
inline constexpr std::uint64_t kNoError = 0;
// The largest datagram we send; ngtcp2 keeps to 1200 bytes until path MTU
// discovery allows more.
inline constexpr std::size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Full-sized packets handed to the kernel in one call (UDP GSO); 40 of
// them stay under the 64 KiB a single send may carry.
inline constexpr std::size_t kGsoSegments = 40;

class Connection final : public QuicConn, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::shared_ptr<tls::Identity> identity, PeerId expected, Config cfg);
  ~Connection() override;

  Status init(const asio::ip::udp::endpoint& remote);

  // ---- QuicConn / MuxedConn
  awaitable<Status> handshake(const Context& ctx) override;
  std::optional<crypto::PublicKey> remote_key() const override { return tls_.remote_key(); }
  asio::ip::udp::endpoint remote_endpoint() const override { return remote_; }
  Error close_reason() const override { return reason_; }
  ConnStats stats() const override;

  awaitable<Result<StreamPtr>> open_stream() override;
  void set_accept_handler(AcceptHandler h) override { accept_ = std::move(h); }
  void set_closed_handler(ClosedHandler h) override { closed_handler_ = std::move(h); }
  void start() override;
  void close() override;
  bool is_closed() const override { return closed_; }

  // ---- used by the stream handles
  awaitable<std::size_t> read(StatePtr st, asio::mutable_buffer buf, error_code& ec);
  awaitable<void> write(StatePtr st, asio::const_buffer buf, error_code& ec);
  void shutdown_write(const StatePtr& st);
  void shutdown_read(const StatePtr& st);
  void reset_stream(const StatePtr& st);
  void handle_dropped(const StatePtr& st);
  asio::any_io_executor executor() const { return ex_; }

  // ---- ngtcp2 / GnuTLS callbacks (the trampolines in ngtcp2_glue.cpp
  // forward here)
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id);
  int on_extend_stream_data(std::int64_t id);
  void on_handshake_confirmed();
  void on_more_local_streams() { open_wake_.cancel(); }
  void on_stateless_reset() { stateless_reset_ = true; }
  int verify_peer(gnutls_session_t session) { return tls_.verify_peer(session); }

 private:
  Status open_socket(const asio::ip::udp::endpoint& remote);
  void start_receive();
  void on_receive(error_code ec, std::size_t n);
  bool feed(const std::uint8_t* data, std::size_t n);
  void flush();
  // Lets the next stream in turn fill one packet: its size (0: nothing
  // more to send), nullopt when the stream gave what it could and the
  // next one may go, or an ngtcp2 error.
  std::optional<ngtcp2_ssize> write_step(ngtcp2_path_storage& ps, ngtcp2_tstamp ts, std::uint8_t* out,
                                         std::size_t cap);
  void schedule_flush();
  // Sends packets of `seg` bytes (the last may be shorter), in one call
  // where the kernel segments them; false when the socket is full (the
  // rest waits in unsent_) or the connection ended.
  bool send_packets(const std::uint8_t* data, std::size_t len, std::size_t seg);
  bool after_send(error_code ec, const std::uint8_t* data, std::size_t rest, std::size_t seg, std::size_t count);
  void wait_writable();
  void arm_timer();
  void on_timer();
  void fail_with(int rv);
  // An ICMP error (port, host or network unreachable) on the socket.
  void on_unreachable(error_code ec);
  void send_close(std::uint64_t app_code);
  // One packet with CONNECTION_CLOSE, sent at once (best effort).
  void write_close(const ngtcp2_connection_close_error& ccerr);
  void terminate(Error reason, error_code stream_code);
  Error peer_close_error();
  void post_accept(const StatePtr& st);
  void queue(const StatePtr& st) { sendq_.push(st); }
  void forget(std::int64_t id);
  void credit(std::int64_t id, std::size_t n, bool stream_too);
  StatePtr find(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  asio::any_io_executor ex_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer hs_wake_;
  asio::steady_timer open_wake_;
  std::shared_ptr<tls::Identity> identity_;
  Config cfg_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsSession tls_;
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage path_{};
  asio::ip::udp::endpoint remote_;

  std::map<std::int64_t, StatePtr> streams_;
  SendQueue sendq_;
  std::vector<StatePtr> pending_accepts_;
  AcceptHandler accept_;
  ClosedHandler closed_handler_;

  std::array<std::uint8_t, 65536> rbuf_{};
  std::array<std::uint8_t, kMaxPacket * kGsoSegments> wbuf_{};
  std::vector<std::uint8_t> unsent_;  // packets the socket would not take yet
  std::size_t unsent_seg_ = 0;        // and the size of each
  bool gso_ = true;                   // until the kernel says it cannot
  // The expiry the timer waits for, so an unchanged one is not re-armed.
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;

  Error reason_;
  ConnStats stats_;
  bool started_ = false;
  bool confirmed_ = false;
  bool closed_ = false;
  bool flush_posted_ = false;
  bool write_waiting_ = false;
  bool stateless_reset_ = false;
  // The first ICMP error since the peer's last packet, and how many packets
  // had been sent then: nullopt while the path is fine.
  std::optional<std::uint64_t> unreachable_sent_;
};

}  // namespace peerexit::p2p::quic
