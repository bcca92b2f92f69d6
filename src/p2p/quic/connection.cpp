#include "p2p/quic/connection.hpp"

#include <algorithm>

#include "p2p/quic/connection_impl.hpp"
#include "p2p/quic/ngtcp2_glue.hpp"
#include "p2p/quic/udp_send.hpp"
#include "p2p/tls/transport.hpp"
#include "util/errors.hpp"
#include "p2p/quic/lib_calls.hpp"  // last: renames library calls

namespace peerexit::p2p::quic {
namespace {

// Packets written per flush before the reader gets a turn.
constexpr int kBurst = 64;
// Datagrams read per wake-up before we write again.
constexpr int kReadBatch = 64;

}  // namespace

// ---- set-up

Connection::Connection(asio::any_io_executor ex, std::shared_ptr<tls::Identity> identity, PeerId expected, Config cfg)
    : ex_(ex), socket_(ex), timer_(ex), hs_wake_(ex, SteadyClock::time_point::max()),
      open_wake_(ex, SteadyClock::time_point::max()), identity_(std::move(identity)), cfg_(cfg),
      tls_(std::move(expected)) {
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
}

Connection::~Connection() {
  if (!closed_) {
    // Dropped without close(): still tell the peer, best effort.
    send_close(kNoError);
    closed_ = true;
  }
  if (conn_) ngtcp2_conn_del(conn_);
}

Status Connection::open_socket(const asio::ip::udp::endpoint& remote) {
  remote_ = remote;
  error_code ec;
  socket_.open(remote.protocol(), ec);
  if (!ec) socket_.connect(remote, ec);
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) {
    return fail(Error(ec, "dial udp " + remote.address().to_string() + ":" + std::to_string(remote.port()) + ": " +
                              ec.message()));
  }
  auto local = socket_.local_endpoint(ec);
  if (ec) return fail(Error(ec, "udp socket: " + ec.message()));

  ngtcp2_path_storage_init(&path_, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
  return {};
}

Status Connection::init(const asio::ip::udp::endpoint& remote) {
  if (auto st = open_socket(remote); !st) return st;
  if (auto st = tls_.init(*identity_, &conn_ref_, verify_callback); !st) return st;
  if (auto st = new_client_conn(&conn_, path_.path, cfg_, this); !st) return st;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.native());
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(cfg_.keep_alive));

  start_receive();
  flush();
  if (closed_) return fail(reason_);
  return {};
}

void Connection::on_handshake_confirmed() {
  confirmed_ = true;
  // Keep-alive well inside the shorter idle timeout, whichever side set it.
  if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_)) {
    std::uint64_t idle = std::min<std::uint64_t>(remote->max_idle_timeout ? remote->max_idle_timeout : UINT64_MAX,
                                                 to_ns(cfg_.idle_timeout));
    ngtcp2_conn_set_keep_alive_timeout(conn_, std::min(to_ns(cfg_.keep_alive), idle / 2));
  }
  hs_wake_.cancel();
}

awaitable<Status> Connection::handshake(const Context& ctx) {
  auto self = shared_from_this();
  auto reg = ctx.on_done([this] { hs_wake_.cancel(); });
  while (!confirmed_ && !closed_ && !ctx.done()) {
    hs_wake_.expires_at(SteadyClock::time_point::max());
    error_code ignored;
    co_await hs_wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  if (confirmed_ && !closed_) co_return Status{};
  if (closed_) co_return fail(reason_);
  close();
  co_return fail(Error(ctx.err()));
}

void Connection::start() {
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  if (closed_) {
    asio::post(ex_, [self] {
      if (self->closed_handler_) self->closed_handler_(self->reason_);
    });
    return;
  }
  // Streams the server opened before the host took the connection.
  for (auto& st : pending_accepts_) post_accept(st);
  pending_accepts_.clear();
}

ConnStats Connection::stats() const {
  ConnStats s = stats_;
  s.open_streams = streams_.size();
  for (const auto& [id, st] : streams_) s.buffered_bytes += st->readable();
  return s;
}

// ---- receiving

void Connection::start_receive() {
  std::weak_ptr<Connection> weak = weak_from_this();
  socket_.async_receive(asio::buffer(rbuf_), [weak](error_code ec, std::size_t n) {
    if (auto self = weak.lock()) self->on_receive(ec, n);
  });
}

void Connection::on_receive(error_code ec, std::size_t n) {
  if (closed_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // A connected UDP socket reports ICMP errors here. Before the handshake
    // they mean nobody listens.
    if (!confirmed_) {
      terminate(Error(ec, "dial udp " + remote_.address().to_string() + ":" + std::to_string(remote_.port()) +
                              ": " + ec.message()),
                make_error_code(errc::reset));
      return;
    }
    on_unreachable(ec);
    if (!closed_) start_receive();
    return;
  }
  if (!feed(rbuf_.data(), n)) return;
  for (int i = 1; i < kReadBatch && !closed_; ++i) {
    error_code rec;
    std::size_t m = socket_.receive(asio::buffer(rbuf_), 0, rec);
    if (rec) break;  // would_block, or an error the next async read reports
    if (!feed(rbuf_.data(), m)) return;
  }
  flush();
  if (!closed_) start_receive();
}

bool Connection::feed(const std::uint8_t* data, std::size_t n) {
  ++stats_.packets_received;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, data, n, now_ts());
  if (rv == 0) {
    unreachable_sent_.reset();  // the peer is there after all
    return true;
  }
  fail_with(rv);
  return false;
}

// ---- sending

void Connection::schedule_flush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  asio::post(ex_, [weak] {
    if (auto self = weak.lock()) {
      self->flush_posted_ = false;
      self->flush();
    }
  });
}

bool Connection::send_packets(const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (len > seg && gso_) {
    error_code ec = send_segments(socket_.native_handle(), data, len, seg);
    if (!gso_unsupported(ec)) return after_send(ec, data, len, seg, (len + seg - 1) / seg);
    gso_ = false;  // one datagram per call from now on
  }
  for (std::size_t off = 0; off < len; off += seg) {
    const std::size_t n = std::min(seg, len - off);
    error_code ec;
    socket_.send(asio::buffer(data + off, n), 0, ec);
    if (!after_send(ec, data + off, len - off, seg, 1)) return false;
  }
  return true;
}

bool Connection::after_send(error_code ec, const std::uint8_t* data, std::size_t rest, std::size_t seg,
                            std::size_t count) {
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
    unsent_.assign(data, data + rest);
    unsent_seg_ = seg;
    wait_writable();
    return false;
  }
  stats_.packets_sent += count;
  if (ec && confirmed_) {
    // An ICMP error of an earlier packet may surface here instead of on
    // the reader. Other send errors count as a lost packet: QUIC
    // retransmits, and the idle timeout ends a dead path.
    on_unreachable(ec);
    return !closed_;
  }
  return true;
}

// Port, host or network unreachable after the handshake. One such error
// proves little (ICMP is easily forged, and a packet may be refused while
// a server restarts), so the connection ends only when a packet sent after
// the first error is refused as well, with nothing from the peer in
// between: ngtcp2 sends that packet itself, as the probe one PTO after the
// refused ack-eliciting packet (a keep-alive or a ping). A vanished server
// is then noticed at its first probe instead of at the idle timeout.
void Connection::on_unreachable(error_code ec) {
  if (closed_) return;
  if (ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
      ec != asio::error::network_unreachable) {
    return;
  }
  if (!unreachable_sent_) {
    unreachable_sent_ = stats_.packets_sent;
    return;
  }
  if (stats_.packets_sent <= *unreachable_sent_) return;  // the same burst
  terminate(Error(make_error_code(errc::reset), "quic: peer unreachable: " + ec.message()),
            make_error_code(errc::reset));
}

void Connection::wait_writable() {
  if (write_waiting_) return;
  write_waiting_ = true;
  std::weak_ptr<Connection> weak = weak_from_this();
  socket_.async_wait(asio::ip::udp::socket::wait_write, [weak](error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    self->write_waiting_ = false;
    if (!ec) self->flush();
  });
}

void Connection::flush() {
  if (closed_ || write_waiting_) return;
  if (!unsent_.empty()) {
    std::vector<std::uint8_t> pkts = std::move(unsent_);
    unsent_.clear();
    if (!send_packets(pkts.data(), pkts.size(), unsent_seg_)) return;
  }
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Full-sized packets gather into one send; a shorter one (the last of
  // the data, an ack, a path MTU probe) ends the run.
  const std::size_t full = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
  const std::size_t batch = gso_ ? kGsoSegments : 1;
  std::size_t used = 0, seg = 0;
  int packets = 0;
  for (int steps = 0; steps < 4 * kBurst; ++steps) {
    std::optional<ngtcp2_ssize> n = write_step(ps, ts, wbuf_.data() + used, used == 0 ? kMaxPacket : seg);
    if (!n) continue;
    if (*n < 0) {
      fail_with(static_cast<int>(*n));
      return;
    }
    if (*n == 0) break;  // nothing more, or held by congestion control
    const auto len = static_cast<std::size_t>(*n);
    if (used == 0) seg = len;
    used += len;
    const bool burst_done = ++packets == kBurst;
    if (seg != full || len < seg || used == seg * batch || burst_done) {
      if (!send_packets(wbuf_.data(), used, seg)) return;
      used = 0;
    }
    if (burst_done) {
      schedule_flush();
      break;
    }
  }
  if (used > 0 && !send_packets(wbuf_.data(), used, seg)) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void Connection::arm_timer() {
  if (closed_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    armed_expiry_ = UINT64_MAX;
    return;
  }
  if (expiry == armed_expiry_) return;  // already waiting for it
  armed_expiry_ = expiry;
  timer_.expires_at(to_time_point(expiry));
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](error_code ec) {
    if (ec) return;  // re-armed or closed
    if (auto self = weak.lock()) {
      self->armed_expiry_ = UINT64_MAX;
      self->on_timer();
    }
  });
}

void Connection::on_timer() {
  if (closed_) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv != 0) {
    fail_with(rv);
    return;
  }
  flush();
}

Result<QuicConnPtr> connect(asio::any_io_executor ex, const asio::ip::udp::endpoint& remote,
                            std::shared_ptr<tls::Identity> identity, PeerId expected, Config cfg) {
  std::string why;
  if (load_quic_libs(&why) == nullptr) return fail(why);
  auto c = std::make_shared<Connection>(ex, std::move(identity), std::move(expected), cfg);
  if (auto st = c->init(remote); !st) {
    c->close();
    return fail(st.error());
  }
  return c;
}

}  // namespace peerexit::p2p::quic
