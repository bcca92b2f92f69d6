#include "p2p/tls/transport.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "p2p/mss/negotiate.hpp"

namespace peerexit::p2p::tls {

struct TrafficSecrets {
  unsigned char client[64];
  unsigned char server[64];
  std::size_t client_len = 0;
  std::size_t server_len = 0;
  ~TrafficSecrets() {
    OPENSSL_cleanse(client, sizeof(client));
    OPENSSL_cleanse(server, sizeof(server));
  }
};

namespace {

int secrets_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The library hands the handshake's secrets out only as key-log lines
// ("<label> <client random> <secret>", hex): the two application traffic
// secrets are kept for the record layer, in memory only, and nothing is
// written anywhere.
void keep_secret(const SSL* ssl, const char* line) {
  auto* keep = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, secrets_index()));
  if (keep == nullptr) return;
  std::string_view l(line);
  unsigned char* out = nullptr;
  std::size_t* out_len = nullptr;
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    out = keep->client;
    out_len = &keep->client_len;
  } else if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    out = keep->server;
    out_len = &keep->server_len;
  } else {
    return;
  }
  std::string_view hex = l.substr(l.rfind(' ') + 1);
  *out_len = 0;
  if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof(keep->client)) return;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  *out_len = hex.size() / 2;
}

// A failure of our record layer as the library would have reported it.
error_code record_failure(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category());
}

// Any certificate passes the library's own check; ours follows the
// handshake (a self-signed certificate with an extension OpenSSL does not
// know would never pass the library's chain rules).
int accept_any(int, X509_STORE_CTX*) { return 1; }

// SSL_get_error reads the thread's error queue, so it must be empty before
// each call. Clearing walks every slot of the queue (some 800 instructions
// even when empty); looking first costs a fraction of that, and the queue
// is nearly always empty.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// AES-128-GCM first: where the CPU has AES instructions it costs the least
// of the three, and when both sides are ours it is the one chosen.
constexpr char kCipherSuites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Offered by the client in preference order, "libp2p" last.
constexpr unsigned char kAlpnOffer[] = "\x0c/yamux/1.0.0\x06libp2p";

// The server picks the muxer set for this connection (app data) if the
// client offers it, else "libp2p".
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  const auto* want = static_cast<const std::string*>(SSL_get_app_data(ssl));
  const unsigned char* fallback = nullptr;
  for (unsigned int i = 0; i < inlen;) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    std::string_view p(reinterpret_cast<const char*>(in + i + 1), n);
    if (want && !want->empty() && p == *want) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    if (p == kAlpnLibp2p) fallback = in + i + 1;
    i += 1 + n;
  }
  if (fallback == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = fallback;
  *outlen = static_cast<unsigned char>(kAlpnLibp2p.size());
  return SSL_TLSEXT_ERR_OK;
}

Result<std::unique_ptr<asio::ssl::context>> make_context(const Certificate& cert, bool client) {
  auto ctx = std::make_unique<asio::ssl::context>(client ? asio::ssl::context::tls_client
                                                         : asio::ssl::context::tls_server);
  SSL_CTX* h = ctx->native_handle();
  const unsigned char* p = cert.cert_der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.cert_der.size()));
  bool ok = x != nullptr && SSL_CTX_use_certificate(h, x) == 1 &&
            SSL_CTX_use_PrivateKey(h, cert.key.get()) == 1 &&
            SSL_CTX_set_min_proto_version(h, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(h, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(h, kCipherSuites) == 1;
  X509_free(x);
  if (!ok) {
    ERR_clear_error();
    return fail("setting up TLS");
  }
  // No resumption in either direction: every handshake proves the keys.
  SSL_CTX_set_session_cache_mode(h, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(h, SSL_OP_NO_TICKET);
  // Peers often end TCP without a close_notify; like Go's TLS, that is a
  // plain end of data (OpenSSL would fail it, and answer with an alert).
  SSL_CTX_set_options(h, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(h, 0);
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  SSL_CTX_set_keylog_callback(h, keep_secret);
  if (client) {
    // Returns 0 on success.
    if (SSL_CTX_set_alpn_protos(h, kAlpnOffer, sizeof(kAlpnOffer) - 1) != 0) {
      return fail("setting up TLS: ALPN");
    }
  } else {
    SSL_CTX_set_alpn_select_cb(h, select_alpn, nullptr);
  }
  return ctx;
}

error_code map_error(error_code ec) {
  if (ec == asio::error::eof) return make_error_code(errc::eof);
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return make_error_code(errc::reset);
  }
  return ec;
}

// The peer's certificate after the handshake: exactly one, and valid for
// `expected` when one is given.
Result<crypto::PublicKey> check_peer(SSL* ssl, const PeerId* expected) {
  // On the server side OpenSSL leaves the client's own certificate out of
  // the chain it reports.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  int certs = (chain ? sk_X509_num(chain) : 0) + (SSL_is_server(ssl) ? 1 : 0);
  if (SSL_get0_peer_certificate(ssl) == nullptr || certs != 1) {
    return fail("expected one certificates in the chain");
  }
  X509* cert = SSL_get0_peer_certificate(ssl);
  return expected ? verify_peer_certificate(cert, *expected) : verify_certificate(cert);
}

std::string alpn_of(SSL* ssl) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

Error ended(const Context& ctx, error_code ec, const char* what) {
  if (ctx.done()) return Error(ctx.err(), std::string(what) + ": " + ctx.err().message());
  return Error(map_error(ec), std::string(what) + ": " + map_error(ec).message());
}

// The raw TCP socket as a ByteStream for the multistream step before TLS.
// The handshake's context closes the socket, so no deadline is needed here.
class SocketRef final : public ByteStream {
 public:
  explicit SocketRef(asio::ip::tcp::socket& s) : s_(s) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    std::size_t n = co_await s_.async_read_some(buf, asio::redirect_error(use_awaitable, ec));
    if (ec) ec = map_error(ec);
    co_return n;
  }
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    co_await asio::async_write(s_, buf, asio::redirect_error(use_awaitable, ec));
    if (ec) ec = map_error(ec);
  }
  void close() override {
    error_code ignored;
    s_.close(ignored);
  }
  void set_read_deadline(SteadyClock::time_point) override {}
  asio::any_io_executor get_executor() override { return s_.get_executor(); }

 private:
  asio::ip::tcp::socket& s_;
};

}  // namespace

Identity::Identity(crypto::PrivateKey key, Certificate cert)
    : key_(std::move(key)), id_(PeerId::from_public_key(key_.public_key())), cert_(std::move(cert)) {}

Result<std::shared_ptr<Identity>> Identity::make(crypto::PrivateKey key) {
  auto cert = make_certificate(key);
  if (!cert) return fail(cert.error());
  std::shared_ptr<Identity> id(new Identity(std::move(key), std::move(*cert)));
  auto client = make_context(id->cert_, true);
  if (!client) return fail(client.error());
  auto server = make_context(id->cert_, false);
  if (!server) return fail(server.error());
  id->client_ = std::move(*client);
  id->server_ = std::move(*server);
  return id;
}

TlsStream::TlsStream(asio::ip::tcp::socket sock, std::shared_ptr<Identity> identity, bool client)
    : identity_(std::move(identity)),
      io_(std::move(sock)),
      ssl_(SSL_new((client ? identity_->client_context() : identity_->server_context()).native_handle())),
      deadline_timer_(io_.socket().get_executor()) {
  error_code ignored;
  auto& tcp = io_.socket();
  remote_ = tcp.remote_endpoint(ignored);
  local_ = tcp.local_endpoint(ignored);
  tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
  BIO* bio = ssl_ ? io_.make_bio() : nullptr;
  if (bio == nullptr) {
    ssl_.reset();  // handshake() reports it
    return;
  }
  SSL_set_bio(ssl_.get(), bio, bio);
  secrets_ = std::make_unique<TrafficSecrets>();
  SSL_set_ex_data(ssl_.get(), secrets_index(), secrets_.get());
  if (client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

TlsStream::~TlsStream() = default;

error_code TlsStream::failure(int ret) {
  const int kind = SSL_get_error(ssl_.get(), ret);
  error_code ec;
  if (io_.read_error()) {
    ec = io_.read_error();
  } else if (kind == SSL_ERROR_SSL) {
    ec = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  } else {
    // close_notify, or the socket ended (SSL_ERROR_ZERO_RETURN, or
    // SSL_ERROR_SYSCALL with no cause of ours): our BIO never asks to retry
    // a write.
    ec = errc::eof;
  }
  ERR_clear_error();
  // An alert OpenSSL wrote about it goes to the peer.
  io_.send_pending();
  return map_error(ec);
}

awaitable<void> TlsStream::handshake(error_code& ec) {
  ec = {};
  if (!ssl_) {
    ec = asio::error::no_memory;
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  for (;;) {
    clear_errors();
    const int r = SSL_do_handshake(ssl_.get());
    const bool more = r != 1 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ;
    if (r != 1 && !more) {
      ec = failure(r);
      co_return;
    }
    co_await io_.flush(ec);
    if (alive.expired()) co_return;
    if (!ec && !more) start_records();
    if (ec || !more) co_return;
    co_await io_.wait_readable(ec);
    if (alive.expired() || ec) co_return;
  }
}

void TlsStream::start_records() {
  auto secrets = std::move(secrets_);
  SSL* ssl = ssl_.get();
  SSL_set_ex_data(ssl, secrets_index(), nullptr);
  // The library must hold nothing of the records that follow (it reads
  // exactly one record at a time, and sends nothing after its Finished:
  // no tickets), so both sequence numbers start at zero.
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!secrets || secrets->client_len == 0 || secrets->server_len == 0 || cipher == nullptr ||
      SSL_version(ssl) != TLS1_3_VERSION || SSL_pending(ssl) > 0 || SSL_has_pending(ssl) != 0) {
    return;
  }
  std::span<const unsigned char> client(secrets->client, secrets->client_len);
  std::span<const unsigned char> server(secrets->server, secrets->server_len);
  const bool is_client = SSL_is_server(ssl) == 0;
  rl_ = RecordLayer::make(SSL_CIPHER_get_protocol_id(cipher), is_client ? server : client,
                          is_client ? client : server);
}

bool TlsStream::update_keys() {
  if (closed_) return false;
  if (rl_) {
    if (!rl_->seal_key_update(io_.pending())) return false;
  } else {
    clear_errors();
    if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  io_.send_pending();
  return true;
}

TlsStream::Step TlsStream::open_into(asio::mutable_buffer buf) {
  Step out;
  auto* p = static_cast<unsigned char*>(buf.data());
  for (;;) {
    const auto got = rl_->open(io_.received(), {p + out.n, buf.size() - out.n}, io_.pending());
    io_.consume(got.consumed);
    out.n += got.n;
    error_code ec;
    if (got.failure != 0) {
      ec = record_failure(got.failure);
    } else if (out.n > 0) {
      break;
    } else if (got.eof) {
      ec = errc::eof;
    } else if (io_.receive_more()) {
      continue;
    } else if (io_.read_error()) {
      ec = map_error(io_.read_error());
    } else if (io_.eof()) {
      // Like a missing close_notify: a plain end of data.
      ec = errc::eof;
    } else {
      out.want_read = true;
      break;
    }
    if (out.n == 0) {
      out.ec = ec;
    } else {
      read_failed_ = ec;
    }
    break;
  }
  // A key update's answer, or the alert that ended it.
  io_.send_pending();
  return out;
}

TlsStream::Step TlsStream::decrypt_into(asio::mutable_buffer buf) {
  if (rl_) return open_into(buf);
  Step out;
  auto* p = static_cast<char*>(buf.data());
  // One record per SSL_read: go on while more is buffered, so that one
  // call hands over what one socket read brought.
  // Failed calls leave the error queue empty (failure() clears it, and a
  // want-read adds nothing), so it is cleared once per call here, not per
  // record.
  clear_errors();
  while (out.n < buf.size()) {
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_.get(), p + out.n, buf.size() - out.n, &got);
    if (r == 1) {
      out.n += got;
      if (SSL_has_pending(ssl_.get()) == 0 && io_.buffered() == 0) break;
      continue;
    }
    if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ && !io_.read_error()) {
      out.want_read = out.n == 0;
      break;
    }
    error_code ec = failure(r);
    if (out.n == 0) {
      out.ec = ec;
    } else {
      read_failed_ = ec;
    }
    break;
  }
  // Whatever OpenSSL wrote meanwhile (a key update answer, say).
  io_.send_pending();
  return out;
}

awaitable<std::size_t> TlsStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  std::weak_ptr<bool> alive = alive_;
  Step step;
  for (;;) {
    if (closed_ || goodbye_) {
      ec = make_error_code(errc::closed);
      co_return 0;
    }
    if (timed_out_) {
      ec = make_error_code(errc::timeout);
      co_return 0;
    }
    if (read_failed_) {
      step.ec = read_failed_;
      break;
    }
    step = decrypt_into(buf);
    if (!step.want_read) break;
    error_code waited;
    co_await io_.wait_readable(waited);
    if (alive.expired()) {
      ec = make_error_code(errc::closed);
      co_return 0;
    }
  }
  ec = step.ec;
  if (first_read_) std::exchange(first_read_, nullptr)(ec);
  co_return ec ? 0 : step.n;
}

awaitable<void> TlsStream::write_all(asio::const_buffer buf, error_code& ec) {
  ec = {};
  if (closed_) {
    ec = make_error_code(errc::closed);
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  // Each piece's records go out together; the next piece waits until they
  // are sent, which bounds what is held.
  const auto* p = static_cast<const char*>(buf.data());
  if (!rl_) clear_errors();
  for (std::size_t at = 0; at < buf.size() && !ec;) {
    const std::size_t n = std::min(buf.size() - at, SocketBio::kGatherLimit);
    if (rl_) {
      if (!rl_->seal({reinterpret_cast<const unsigned char*>(p) + at, n}, io_.pending())) {
        ec = rl_->failure() != 0 ? record_failure(rl_->failure()) : make_error_code(errc::closed);
        break;
      }
    } else {
      std::size_t written = 0;
      const int r = SSL_write_ex(ssl_.get(), p + at, n, &written);
      if (r != 1) {
        ec = failure(r);
        break;
      }
    }
    co_await io_.flush(ec);
    if (alive.expired()) {
      ec = make_error_code(errc::closed);
      co_return;
    }
    at += n;
  }
  if (ec) ec = closed_ ? make_error_code(errc::closed) : map_error(ec);
}

void TlsStream::close() {
  if (closed_) return;
  closed_ = true;
  deadline_timer_.cancel();
  io_.close();
}

awaitable<void> TlsStream::close_gracefully(SteadyClock::duration limit) {
  if (closed_ || goodbye_) co_return;
  // A reader still at work stops at its next wake-up: the rest of the
  // connection is drained, not read.
  goodbye_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto bound = std::make_shared<asio::steady_timer>(io_.socket().get_executor());
  bound->expires_after(limit);
  bound->async_wait([this, alive](error_code ec) {
    if (!ec && !alive.expired()) close();
  });
  if (rl_) {
    rl_->seal_close_notify(io_.pending());
  } else if (ssl_ && SSL_is_init_finished(ssl_.get())) {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  error_code ec;
  co_await io_.flush(ec);
  if (alive.expired()) co_return;
  // The peer may still be writing (its own goodbye, window updates).
  // Closing with bytes unread would send a reset, and the peer would lose
  // what we wrote last; so our end is half-closed and the rest read and
  // dropped until the peer closes too.
  if (!closed_ && !ec) co_await drain_until_peer_closes();
  bound->cancel();
  if (alive.expired()) co_return;
  close();
}

awaitable<void> TlsStream::drain_until_peer_closes() {
  std::weak_ptr<bool> alive = alive_;
  auto& sock = io_.socket();
  error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  while (!ec) {
    co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (alive.expired() || closed_) co_return;
  }
}

void TlsStream::set_read_deadline(SteadyClock::time_point when) {
  timed_out_ = false;
  deadline_timer_.cancel();
  if (when == SteadyClock::time_point::max()) return;
  deadline_timer_.expires_at(when);
  std::weak_ptr<bool> alive = alive_;
  deadline_timer_.async_wait([this, alive](error_code ec) {
    if (ec || alive.expired()) return;
    timed_out_ = true;
    io_.cancel();
  });
}

asio::any_io_executor TlsStream::get_executor() { return io_.socket().get_executor(); }

namespace {

bool is_tls(std::string_view p) { return p == kProtocolId; }

awaitable<Result<SecureConn>> secure(const Context& ctx, asio::ip::tcp::socket sock,
                                     std::shared_ptr<Identity> identity, const PeerId* expected,
                                     std::string alpn_muxer) {
  const bool client = expected != nullptr;
  auto stream = std::make_unique<TlsStream>(std::move(sock), std::move(identity), client);
  TlsStream* raw = stream.get();
  auto reg = ctx.on_done([raw] { raw->close(); });
  if (ctx.done()) co_return fail(Error(ctx.err()));

  SocketRef raw_socket(stream->tcp_socket());
  if (client) {
    auto sel = co_await mss::select_one(raw_socket, kProtocolId);
    if (!sel) co_return fail(ctx.done() ? Error(ctx.err()) : sel.error());
  } else {
    auto acc = co_await mss::negotiate(raw_socket, is_tls);
    if (!acc) co_return fail(ctx.done() ? Error(ctx.err()) : acc.error());
    SSL_set_app_data(stream->native_handle(), &alpn_muxer);
  }

  error_code ec;
  co_await stream->handshake(ec);
  if (stream->native_handle() != nullptr) SSL_set_app_data(stream->native_handle(), nullptr);
  if (ec || ctx.done()) {
    ERR_clear_error();
    co_return fail(ended(ctx, ec, "tls handshake failed"));
  }
  SSL* ssl = stream->native_handle();
  auto key = check_peer(ssl, expected);
  if (!key) {
    stream->close();
    co_return fail(key.error());
  }
  SecureConn out{nullptr, *key, PeerId::from_public_key(*key), alpn_of(ssl)};
  if (out.muxer == kAlpnLibp2p) out.muxer.clear();
  out.stream = std::move(stream);
  co_return out;
}

}  // namespace

awaitable<Result<SecureConn>> secure_outbound(const Context& ctx, asio::ip::tcp::socket sock,
                                              std::shared_ptr<Identity> identity, PeerId expected) {
  co_return co_await secure(ctx, std::move(sock), std::move(identity), &expected, std::string());
}

awaitable<Result<SecureConn>> secure_inbound(const Context& ctx, asio::ip::tcp::socket sock,
                                             std::shared_ptr<Identity> identity, std::string alpn_muxer) {
  co_return co_await secure(ctx, std::move(sock), std::move(identity), nullptr, std::move(alpn_muxer));
}

}  // namespace peerexit::p2p::tls
