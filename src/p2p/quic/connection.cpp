#include "p2p/quic/connection.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <array>
#include <deque>
#include <map>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/tls/cert.hpp"
#include "p2p/tls/transport.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p::quic {
namespace {

// Application error code of our resets and of a clean close; go-libp2p
// uses 0 for both.
constexpr std::uint64_t kNoError = 0;
// The largest datagram we send; ngtcp2 keeps to 1200 bytes until path MTU
// discovery allows more.
constexpr std::size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Packets written per flush before the reader gets a turn.
constexpr int kBurst = 64;
// Datagrams read per wake-up before we write again.
constexpr int kReadBatch = 64;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

SteadyClock::time_point to_time_point(ngtcp2_tstamp ts) {
  return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ts)));
}

std::uint64_t to_ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count()) * NGTCP2_MILLISECONDS;
}

// ---- per-stream state, owned by the connection while ngtcp2 knows the
// stream (the data we sent must outlive the application's handle until
// the peer acknowledged it).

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
  static void notify_reset(const std::shared_ptr<StreamState>& st) {
    if (!st->on_reset) return;
    // Posted, and looked up when it runs: the handler may be removed.
    asio::post(st->read_wake.get_executor(), [st] {
      if (auto h = std::exchange(st->on_reset, nullptr)) h();
    });
  }
  void wake_writer() { write_wake.cancel(); }

  void append(const std::uint8_t* p, std::size_t n) {
    if (rhead > 0 && rhead >= rbuf.size() / 2) {
      rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<std::ptrdiff_t>(rhead));
      rhead = 0;
    }
    rbuf.insert(rbuf.end(), p, p + n);
  }
  // Drops unread data; returns how much, for the flow-control credit.
  std::size_t discard() {
    std::size_t n = readable();
    rbuf.clear();
    rbuf.shrink_to_fit();
    rhead = 0;
    return n;
  }

  // Vectors over [sent, end), at most `max`.
  std::size_t vecs(ngtcp2_vec* out, std::size_t max) const {
    std::size_t n = 0;
    for (const auto& c : chunks) {
      if (n == max) break;
      std::uint64_t c_end = c.offset + c.data.size();
      if (c_end <= sent) continue;
      std::uint64_t skip = sent > c.offset ? sent - c.offset : 0;
      out[n].base = const_cast<std::uint8_t*>(c.data.data()) + skip;
      out[n].len = static_cast<std::size_t>(c.data.size() - skip);
      ++n;
    }
    return n;
  }

  void on_acked(std::uint64_t upto) {
    acked = std::max(acked, upto);
    while (!chunks.empty() && chunks.front().offset + chunks.front().data.size() <= acked) chunks.pop_front();
  }
};

using StatePtr = std::shared_ptr<StreamState>;

class Connection;

// The application's handle of one stream.
class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<Connection> conn, StatePtr st) : conn_(std::move(conn)), st_(std::move(st)) {}
  ~QuicStream() override;

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  void close() override;
  void close_write() override;
  void reset() override;
  void set_reset_handler(std::function<void()> h) override;
  void set_read_deadline(SteadyClock::time_point when) override;
  asio::any_io_executor get_executor() override;

 private:
  std::shared_ptr<Connection> conn_;
  StatePtr st_;
};

class Connection final : public QuicConn, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::any_io_executor ex, std::shared_ptr<tls::Identity> identity, PeerId expected, Config cfg)
      : ex_(ex), socket_(ex), timer_(ex), hs_wake_(ex, SteadyClock::time_point::max()),
        open_wake_(ex, SteadyClock::time_point::max()), identity_(std::move(identity)),
        expected_(std::move(expected)), cfg_(cfg) {
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->conn_; };
    conn_ref_.user_data = this;
  }

  ~Connection() override {
    if (!closed_) {
      // Dropped without close(): still tell the peer, best effort.
      send_close(kNoError);
      closed_ = true;
    }
    if (conn_) ngtcp2_conn_del(conn_);
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  Status init(const asio::ip::udp::endpoint& remote);

  // ---- QuicConn / MuxedConn
  awaitable<Status> handshake(const Context& ctx) override;
  std::optional<crypto::PublicKey> remote_key() const override { return remote_key_; }
  asio::ip::udp::endpoint remote_endpoint() const override { return remote_; }
  Error close_reason() const override { return reason_; }
  ConnStats stats() const override {
    ConnStats s = stats_;
    s.open_streams = streams_.size();
    for (const auto& [id, st] : streams_) s.buffered_bytes += st->readable();
    return s;
  }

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

  // ---- ngtcp2 / GnuTLS callbacks (trampolines below forward here)
  int on_stream_open(std::int64_t id);
  int on_stream_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id);
  int on_extend_stream_data(std::int64_t id);
  void on_handshake_confirmed() {
    confirmed_ = true;
    // Keep-alive well inside the shorter idle timeout, whichever side set it.
    if (const auto* remote = ngtcp2_conn_get_remote_transport_params(conn_)) {
      std::uint64_t idle = std::min<std::uint64_t>(remote->max_idle_timeout ? remote->max_idle_timeout : UINT64_MAX,
                                                   to_ns(cfg_.idle_timeout));
      ngtcp2_conn_set_keep_alive_timeout(conn_, std::min(to_ns(cfg_.keep_alive), idle / 2));
    }
    hs_wake_.cancel();
  }
  void on_more_local_streams() { open_wake_.cancel(); }
  void on_stateless_reset() { stateless_reset_ = true; }
  int verify_peer(gnutls_session_t session);

 private:
  void start_receive();
  void on_receive(error_code ec, std::size_t n);
  bool feed(const std::uint8_t* data, std::size_t n);
  void flush();
  void schedule_flush();
  bool send_packet(const std::uint8_t* data, std::size_t n);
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
  void queue(const StatePtr& st);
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
  PeerId expected_;
  Config cfg_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_path_storage path_{};
  asio::ip::udp::endpoint remote_;

  std::map<std::int64_t, StatePtr> streams_;
  std::deque<StatePtr> sendq_;
  std::vector<StatePtr> pending_accepts_;
  AcceptHandler accept_;
  ClosedHandler closed_handler_;

  std::array<std::uint8_t, 65536> rbuf_{};
  std::array<std::uint8_t, kMaxPacket> wbuf_{};
  std::vector<std::uint8_t> unsent_;  // a packet the socket would not take yet

  std::optional<crypto::PublicKey> remote_key_;
  std::string verify_error_;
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

// ---- trampolines

Connection* self_of(void* user_data) { return static_cast<Connection*>(user_data); }

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->on_stream_open(id); }

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return self_of(ud)->on_stream_data(id, flags, data, len);
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return self_of(ud)->on_acked(id, offset, len);
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self_of(ud)->on_stream_close(id);
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  return self_of(ud)->on_stream_reset(id);
}

int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self_of(ud)->on_extend_stream_data(id);
}

int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  self_of(ud)->on_more_local_streams();
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  self_of(ud)->on_handshake_confirmed();
  return 0;
}

int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self_of(ud)->on_stateless_reset();
  return 0;
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

int cb_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int cb_verify(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return self_of(ref->user_data)->verify_peer(session);
}

std::string gnutls_error(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

// ---- set-up

Status Connection::init(const asio::ip::udp::endpoint& remote) {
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

  // TLS: our certificate as the client certificate (the server requires
  // one), TLS 1.3 only, ALPN "libp2p", and the peer's certificate checked by
  // us alone: it is self-signed, what counts is the libp2p extension.
  const auto& cert = identity_->certificate();
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return fail(gnutls_error("gnutls credentials", rv));
  gnutls_datum_t cert_d{const_cast<unsigned char*>(cert.cert_der.data()),
                        static_cast<unsigned>(cert.cert_der.size())};
  gnutls_datum_t key_d{const_cast<unsigned char*>(cert.key_der.data()), static_cast<unsigned>(cert.key_der.size())};
  rv = gnutls_certificate_set_x509_key_mem2(cred_, &cert_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0);
  if (rv < 0) return fail(gnutls_error("loading our certificate", rv));

  rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fail(gnutls_error("gnutls_init", rv));
  rv = gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  if (rv != 0) return fail(gnutls_error("gnutls priorities", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return fail("quic: configuring the TLS session failed");
  }
  gnutls_session_set_ptr(session_, &conn_ref_);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return fail(gnutls_error("gnutls credentials", rv));
  gnutls_session_set_verify_function(session_, cb_verify);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return fail(gnutls_error("gnutls ALPN", rv));

  ngtcp2_callbacks cbs{};
  cbs.client_initial = ngtcp2_crypto_client_initial_cb;
  cbs.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cbs.encrypt = ngtcp2_crypto_encrypt_cb;
  cbs.decrypt = ngtcp2_crypto_decrypt_cb;
  cbs.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cbs.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cbs.update_key = ngtcp2_crypto_update_key_cb;
  cbs.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cbs.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cbs.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cbs.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cbs.rand = cb_rand;
  cbs.get_new_connection_id = cb_new_connection_id;
  cbs.stream_open = cb_stream_open;
  cbs.recv_stream_data = cb_recv_stream_data;
  cbs.acked_stream_data_offset = cb_acked;
  cbs.stream_close = cb_stream_close;
  cbs.stream_reset = cb_stream_reset;
  cbs.extend_max_stream_data = cb_extend_max_stream_data;
  cbs.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cbs.handshake_confirmed = cb_handshake_confirmed;
  cbs.recv_stateless_reset = cb_stateless_reset;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_window = cfg_.max_conn_window;
  settings.max_stream_window = cfg_.max_stream_window;
  settings.handshake_timeout = to_ns(cfg_.handshake_timeout);

  // ngtcp2's defaults leave every window and stream count at 0.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg_.stream_window;
  params.initial_max_stream_data_bidi_remote = cfg_.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = cfg_.conn_window;
  params.initial_max_streams_bidi = cfg_.max_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(cfg_.idle_timeout);

  ngtcp2_cid dcid, scid;
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  scid.datalen = 8;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return fail("quic: no random connection IDs");
  }
  rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1, &cbs, &settings, &params,
                              nullptr, this);
  if (rv != 0) return fail(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(cfg_.keep_alive));

  start_receive();
  flush();
  if (closed_) return fail(reason_);
  return {};
}

int Connection::verify_peer(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n != 1) {
    verify_error_ = "expected one certificate in the chain, got " + std::to_string(n);
    return -1;
  }
  auto key = tls::verify_peer_certificate(std::span<const std::uint8_t>(certs[0].data, certs[0].size), expected_);
  if (!key) {
    verify_error_ = key.error().text();
    return -1;
  }
  remote_key_ = std::move(*key);
  return 0;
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
  for (auto& st : pending_accepts_) {
    asio::post(ex_, [self, st] {
      auto s = std::make_shared<QuicStream>(self, st);
      if (self->accept_ && !self->closed_) {
        self->accept_(std::move(s));
      } else {
        s->reset();
      }
    });
  }
  pending_accepts_.clear();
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

void Connection::queue(const StatePtr& st) {
  if (st->queued || !st->has_pending()) return;
  st->queued = true;
  sendq_.push_back(st);
}

bool Connection::send_packet(const std::uint8_t* data, std::size_t n) {
  error_code ec;
  socket_.send(asio::buffer(data, n), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space) {
    unsent_.assign(data, data + n);
    wait_writable();
    return false;
  }
  ++stats_.packets_sent;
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
    std::vector<std::uint8_t> pkt = std::move(unsent_);
    unsent_.clear();
    if (!send_packet(pkt.data(), pkt.size())) return;
  }
  ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  int packets = 0;
  for (int steps = 0; steps < 4 * kBurst; ++steps) {
    StatePtr st;
    while (!sendq_.empty()) {
      StatePtr front = sendq_.front();
      if (!front->closed && front->has_pending()) {
        st = std::move(front);
        break;
      }
      front->queued = false;
      sendq_.pop_front();
    }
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
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, wbuf_.data(), wbuf_.size(), &accepted, flags,
                                               sid, vec.data(), vcnt, ts);
    if (st && accepted >= 0) {
      st->sent += static_cast<std::uint64_t>(accepted);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->end) st->fin_sent = true;
      st->wake_writer();
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // Room left in the packet: the stream gave all it could. If it is
        // held by the peer's stream window, it waits for more credit.
        if (st->has_pending()) {
          sendq_.pop_front();
          st->queued = false;
          if (ngtcp2_conn_get_max_stream_data_left(conn_, st->id) > 0) queue(st);
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        sendq_.pop_front();
        st->queued = false;
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // The peer asked us to stop sending (STOP_SENDING), or the
          // stream is gone: writes fail from now on.
          st->write_shut = true;
          st->peer_stopped = true;
          st->wake_writer();
        }
        continue;
      }
      fail_with(static_cast<int>(n));
      return;
    }
    if (st && st->has_pending() && !sendq_.empty() && sendq_.front() == st) {
      // Round robin: a busy stream goes to the back after each packet.
      sendq_.pop_front();
      sendq_.push_back(st);
    }
    if (n == 0) break;  // nothing more, or held by congestion control
    if (!send_packet(wbuf_.data(), static_cast<std::size_t>(n))) return;
    if (++packets == kBurst) {
      schedule_flush();
      break;
    }
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

void Connection::arm_timer() {
  if (closed_) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(to_time_point(expiry));
  std::weak_ptr<Connection> weak = weak_from_this();
  timer_.async_wait([weak](error_code ec) {
    if (ec) return;  // re-armed or closed
    if (auto self = weak.lock()) self->on_timer();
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

// ---- ending

Error Connection::peer_close_error() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text;
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "quic: connection closed by peer (application error " + std::to_string(ccerr.error_code) + ")";
  } else if (!confirmed_ && ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code < NGTCP2_CRYPTO_ERROR + 256) {
    // A TLS alert from the server before it confirmed: it refused us (our
    // certificate, or ALPN).
    text = "peer refused the TLS handshake: TLS alert " + std::to_string(ccerr.error_code - NGTCP2_CRYPTO_ERROR);
  } else {
    text = "quic: connection closed by peer (transport error " + std::to_string(ccerr.error_code) + ")";
  }
  if (!reason.empty()) text += ": " + reason;
  return Error(make_error_code(errc::reset), text);
}

void Connection::fail_with(int rv) {
  if (closed_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      if (stateless_reset_) {
        // The peer no longer knows the connection (restarted, or it lost
        // its state).
        terminate(Error(make_error_code(errc::reset), "quic: stateless reset by peer"), make_error_code(errc::reset));
        return;
      }
      terminate(peer_close_error(), make_error_code(errc::reset));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(Error(make_error_code(errc::timeout), "quic: connection idle timeout"), make_error_code(errc::reset));
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate(Error(make_error_code(errc::timeout), "quic: handshake did not complete in time"),
                make_error_code(errc::reset));
      return;
    case NGTCP2_ERR_DROP_CONN:
      terminate(Error(make_error_code(errc::reset), "quic: connection dropped"), make_error_code(errc::reset));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    text = verify_error_.empty() ? "quic: TLS handshake failed (alert " +
                                       std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")"
                                 : verify_error_;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = std::string("quic: ") + ngtcp2_strerror(rv);
  }
  write_close(ccerr);
  terminate(Error(make_error_code(errc::protocol_error), text), make_error_code(errc::reset));
}

void Connection::write_close(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, wbuf_.data(), wbuf_.size(), &ccerr, now_ts());
  if (n > 0) {
    error_code ignored;
    socket_.send(asio::buffer(wbuf_.data(), static_cast<std::size_t>(n)), 0, ignored);
  }
}

void Connection::send_close(std::uint64_t app_code) {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, app_code, nullptr, 0);
  write_close(ccerr);
}

void Connection::close() {
  if (closed_) return;
  send_close(kNoError);
  terminate(Error(make_error_code(errc::closed), "quic: connection closed"), make_error_code(errc::closed));
}

void Connection::terminate(Error reason, error_code stream_code) {
  if (closed_) return;
  closed_ = true;
  reason_ = std::move(reason);
  error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
  hs_wake_.cancel();
  open_wake_.cancel();
  for (auto& [id, st] : streams_) {
    st->conn_error = stream_code;
    st->closed = true;
    st->wake_reader();
    st->wake_writer();
    StreamState::notify_reset(st);
  }
  streams_.clear();
  sendq_.clear();
  pending_accepts_.clear();
  unsent_.clear();
  if (started_) {
    auto self = shared_from_this();
    asio::post(ex_, [self] {
      if (self->closed_handler_) self->closed_handler_(self->reason_);
    });
  }
}

// ---- streams: ngtcp2 side

int Connection::on_stream_open(std::int64_t id) {
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // we allow none; ngtcp2 refuses them
  auto st = std::make_shared<StreamState>(ex_, id, true);
  streams_[id] = st;
  if (!started_) {
    pending_accepts_.push_back(st);
    return 0;
  }
  auto self = shared_from_this();
  asio::post(ex_, [self, st] {
    auto s = std::make_shared<QuicStream>(self, st);
    if (self->accept_ && !self->closed_) {
      self->accept_(std::move(s));
    } else {
      s->reset();
    }
  });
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

// ---- streams: application side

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

// ---- QuicStream

QuicStream::~QuicStream() { conn_->handle_dropped(st_); }

awaitable<std::size_t> QuicStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  return conn_->read(st_, buf, ec);
}

awaitable<void> QuicStream::write_all(asio::const_buffer buf, error_code& ec) { return conn_->write(st_, buf, ec); }

void QuicStream::close() {
  conn_->shutdown_write(st_);
  conn_->shutdown_read(st_);
}

void QuicStream::close_write() { conn_->shutdown_write(st_); }

void QuicStream::reset() { conn_->reset_stream(st_); }

void QuicStream::set_reset_handler(std::function<void()> h) {
  st_->on_reset = std::move(h);
  if (st_->reset_received || (st_->closed && st_->conn_error)) StreamState::notify_reset(st_);
}

void QuicStream::set_read_deadline(SteadyClock::time_point when) {
  st_->read_deadline = when;
  st_->wake_reader();  // a waiting read re-arms with the new deadline
}

asio::any_io_executor QuicStream::get_executor() { return conn_->executor(); }

}  // namespace

Result<QuicConnPtr> connect(asio::any_io_executor ex, const asio::ip::udp::endpoint& remote,
                            std::shared_ptr<tls::Identity> identity, PeerId expected, Config cfg) {
  auto c = std::make_shared<Connection>(ex, std::move(identity), std::move(expected), cfg);
  if (auto st = c->init(remote); !st) {
    c->close();
    return fail(st.error());
  }
  return c;
}

}  // namespace peerexit::p2p::quic
