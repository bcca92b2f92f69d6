/*
 * Runs a TLS client session over another byte stream, with OpenSSL touching only two memory BIOs.
 * Bytes read from the lower stream are put into the read BIO, and what OpenSSL leaves in the write
 * BIO goes out through flush. tls_handshake sets up the session and the peer check, and hands out
 * the stream only once the handshake is done. Reader and writer share the session, the outgoing
 * buffer and a lasting write error without a lock, so they may interleave at co_await points but
 * must not run in parallel.
 */
#include "client/tls_stream.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

#include "util/errors.hpp"

namespace peerexit::client {
namespace {

// Loading the trusted roots is costly: one context serves every exchange.
SSL_CTX* client_context() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // ALPN entries carry a length byte, here 8 for "http/1.1"; the size leaves out the literal's
    // closing NUL.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn - 1);
    return c;
  }();
  return ctx;
}

std::string openssl_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(e);
  return std::string("tls: ") + (reason ? reason : buf);
}

// Owns both the lower stream and the session; SSL_free also releases the two BIOs. in_ serves the
// handshake and then reads, so only one read may be under way at a time.
class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> next, SSL* ssl) : next_(std::move(next)), ssl_(ssl), in_(16 * 1024) {}
  ~TlsStream() override { SSL_free(ssl_); }

  awaitable<Status> handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      error_code ec;
      // Flushing comes before the result is looked at: the peer must get our message before we
      // wait for its answer, and an alert from a failed handshake still goes out.
      co_await flush(ec);
      if (ec) co_return fail(Error(ec, "tls: handshake: " + ec.message()));
      if (r == 1) co_return Status{};
      int e = SSL_get_error(ssl_, r);
      // A memory BIO grows as it is written, so the handshake pauses only for input. A failed
      // certificate check is reported first, as it says more than the general error.
      if (e != SSL_ERROR_WANT_READ) {
        long v = SSL_get_verify_result(ssl_);
        if (v != X509_V_OK)
          co_return fail(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(v));
        co_return fail(openssl_error("tls: handshake failed"));
      }
      std::size_t n = co_await next_->read_some(asio::buffer(in_), ec);
      if (ec) co_return fail(Error(ec, ec == errc::eof ? "tls: handshake: unexpected EOF" : "tls: handshake: " + ec.message()));
      BIO_write(SSL_get_rbio(ssl_), in_.data(), static_cast<int>(n));
    }
  }

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (buf.size() == 0) co_return 0;
    for (;;) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)));
      if (n > 0) {
        // Reading can itself produce output, such as a reply to a key update. A failed send does
        // not spoil the data just read; write_err_ keeps it for the next write_all.
        if (BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0) {
          error_code ignored;
          co_await flush(ignored);
        }
        co_return static_cast<std::size_t>(n);
      }
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) {
        ec = errc::eof;
        co_return 0;
      }
      if (e != SSL_ERROR_WANT_READ) {
        ec = errc::protocol_error;
        co_return 0;
      }
      if (BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0) {
        error_code ignored;
        co_await flush(ignored);
      }
      // Many servers end with a plain TCP close and no close_notify.
      if (eof_) {
        ec = errc::eof;
        co_return 0;
      }
      std::size_t got = co_await next_->read_some(asio::buffer(in_), ec);
      if (ec == errc::eof) {
        // The flag stays set, so later reads end without asking the lower stream again.
        eof_ = true;
        ec = {};
        continue;
      }
      if (ec) co_return 0;
      BIO_write(SSL_get_rbio(ssl_), in_.data(), static_cast<int>(got));
    }
  }

  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    ec = {};
    if (write_err_) {
      ec = write_err_;
      co_return;
    }
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      // Flushing after each piece of at most 1 MiB bounds the encrypted data held: 2.5 MiB goes
      // out in three rounds.
      int chunk = static_cast<int>(std::min<std::size_t>(left, 1 << 20));
      ERR_clear_error();
      int n = SSL_write(ssl_, p, chunk);
      if (n <= 0) {
        ec = errc::protocol_error;
        co_return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
      co_await flush(ec);
      if (ec) co_return;
    }
  }

  void close() override { next_->close(); }
  void set_read_deadline(SteadyClock::time_point when) override { next_->set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return next_->get_executor(); }

 private:
  // Sends what OpenSSL has produced. Reader and writer may both call this;
  // only one sends at a time, the other leaves its bytes to it.
  awaitable<void> flush(error_code& ec) {
    BIO* w = SSL_get_wbio(ssl_);
    char tmp[16 * 1024];
    // Draining comes before the writing_ check, so a caller that leaves early has its records in
    // out_, in the order OpenSSL made them, for the active sender's loop.
    for (int n; (n = BIO_read(w, tmp, sizeof tmp)) > 0;) out_.append(tmp, static_cast<std::size_t>(n));
    if (write_err_) {
      ec = write_err_;
      co_return;
    }
    if (writing_) co_return;
    writing_ = true;
    while (!out_.empty() && !write_err_) {
      std::string chunk;
      // The swap gives the send its own buffer, as the other side may append to out_ while this
      // one is suspended.
      chunk.swap(out_);
      co_await next_->write_all(asio::buffer(chunk), ec);
      // After a failed send the peer may lack part of a record, so the error is final and nothing
      // more is sent.
      if (ec) write_err_ = ec;
    }
    writing_ = false;
    ec = write_err_;
  }

  std::unique_ptr<ByteStream> next_;
  SSL* ssl_;
  std::vector<char> in_;
  std::string out_;
  bool writing_ = false;
  bool eof_ = false;
  error_code write_err_;
};

}  // namespace

awaitable<Result<std::unique_ptr<ByteStream>>> tls_handshake(std::unique_ptr<ByteStream> conn, std::string host) {
  SSL* ssl = SSL_new(client_context());
  if (!ssl) co_return fail(openssl_error("tls: cannot make a session"));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  // An empty read BIO must mean "try again" and not end of input; the loops above rely on the
  // resulting SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(rbio, -1);
  // The session owns both BIOs from here on.
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_connect_state(ssl);

  error_code ec;
  asio::ip::make_address(host, ec);
  // An error means the host is not an IP literal. Names are sent as SNI, which does not carry
  // addresses, and matched against the certificate's names; literals are matched against its IP
  // entries.
  if (ec) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }

  auto tls = std::make_unique<TlsStream>(std::move(conn), ssl);
  auto st = co_await tls->handshake();
  if (!st) {
    tls->close();
    co_return fail(st.error());
  }
  co_return std::unique_ptr<ByteStream>(std::move(tls));
}

}  // namespace peerexit::client
