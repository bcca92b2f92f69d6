#include "p2p/tls/transport.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "p2p/mss/negotiate.hpp"
#include "p2p/tls/secrets.hpp"
#include "p2p/tls/ssl_errors.hpp"

namespace peerexit::p2p::tls {

namespace {

// Any certificate passes the library's own check; ours follows the
// handshake (a self-signed certificate with an extension OpenSSL does not
// know would never pass the library's chain rules).
int accept_any(int, X509_STORE_CTX*) { return 1; }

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
  watch_secrets(h);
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
