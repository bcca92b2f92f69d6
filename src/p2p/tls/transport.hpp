#pragma once
// The libp2p TLS handshake ("/tls/1.0.0") over a TCP socket: multistream
// selects the security protocol, then TLS 1.3 with certificates on both
// sides, our muxers offered through ALPN, and the peer's certificate checked
// against the peer ID we expect. The result is a ByteStream for the muxer.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/tls/records.hpp"
#include "p2p/tls/socket_bio.hpp"
#include "p2p/tls/cert.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::tls {

inline constexpr std::string_view kProtocolId = "/tls/1.0.0";
inline constexpr std::string_view kYamux = "/yamux/1.0.0";
// ALPN value meaning "no muxer chosen here: negotiate it with multistream".
inline constexpr std::string_view kAlpnLibp2p = "libp2p";

// Our identity key, its certificate and the TLS settings made from them;
// one per host, shared by every connection.
class Identity {
 public:
  static Result<std::shared_ptr<Identity>> make(crypto::PrivateKey key);

  const crypto::PrivateKey& key() const { return key_; }
  const PeerId& id() const { return id_; }
  const Certificate& certificate() const { return cert_; }
  asio::ssl::context& client_context() { return *client_; }
  asio::ssl::context& server_context() { return *server_; }

 private:
  Identity(crypto::PrivateKey key, Certificate cert);
  crypto::PrivateKey key_;
  PeerId id_;
  Certificate cert_;
  std::unique_ptr<asio::ssl::context> client_;
  std::unique_ptr<asio::ssl::context> server_;
};

struct TrafficSecrets;

// A TLS connection as a ByteStream. One reader and one writer may work at
// the same time. A read deadline that passes aborts the pending read with
// errc::timeout (and any pending write).
class TlsStream final : public ByteStream {
 public:
  TlsStream(asio::ip::tcp::socket sock, std::shared_ptr<Identity> identity, bool client);
  ~TlsStream() override;

  // Until it completes, or fails with the reason (the connection is left
  // to the caller to close).
  awaitable<void> handshake(error_code& ec);

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  awaitable<void> write_gather(std::span<const asio::const_buffer> pieces, error_code& ec) override;
  void close() override;
  // close_notify, then the socket.
  awaitable<void> close_gracefully(SteadyClock::duration limit) override;
  void set_read_deadline(SteadyClock::time_point when) override;
  asio::any_io_executor get_executor() override;

  // Called once with the outcome of the first read after the handshake:
  // clear when data arrived. In TLS 1.3 the server checks our certificate
  // after we think the handshake is done, and its refusal shows up only
  // here.
  void on_first_read(std::function<void(error_code)> fn) { first_read_ = std::move(fn); }

  SSL* native_handle() { return ssl_.get(); }

  // Moves to new keys for what we send, and asks the peer to do the same
  // (RFC 8446 4.6.3); the answer comes ahead of the peer's next data.
  bool update_keys();
  // The TCP socket itself, for what must pass TLS by (the multistream step
  // before it).
  asio::ip::tcp::socket& tcp_socket() { return io_.socket(); }
  // The peer's address as we see it.
  asio::ip::tcp::endpoint remote_endpoint() const { return remote_; }
  asio::ip::tcp::endpoint local_endpoint() const { return local_; }

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  // Opens what is already here into buf; want_read when more must come
  // from the socket first, yield when the loop's other work goes first.
  struct Step {
    std::size_t n = 0;
    bool want_read = false;
    bool yield = false;
    error_code ec;
  };
  Step open_into(asio::mutable_buffer buf);
  void end_read(Step& out, error_code ec);
  error_code failure(int ret);
  // Hands the records to our own layer after the handshake; fails when it
  // cannot take them over from where the library left them.
  error_code start_records();

  std::shared_ptr<Identity> identity_;  // owns the SSL_CTX ssl_ was made from
  SocketBio io_;                        // outlives ssl_, whose BIO points into it
  std::unique_ptr<SSL, SslFree> ssl_;
  // The traffic secrets as the handshake derives them; dropped once the
  // record layer has them.
  std::unique_ptr<TrafficSecrets> secrets_;
  std::unique_ptr<RecordLayer> rl_;
  asio::steady_timer deadline_timer_;
  asio::ip::tcp::endpoint remote_;
  asio::ip::tcp::endpoint local_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void(error_code)> first_read_;
  error_code read_failed_;  // kept for the next read when data came first
  bool closed_ = false;
  bool timed_out_ = false;
  bool goodbye_ = false;

  awaitable<void> drain_until_peer_closes();
};

struct SecureConn {
  std::unique_ptr<TlsStream> stream;
  crypto::PublicKey remote_key;
  PeerId remote_id;
  // The muxer the server chose by ALPN, or "" when it chose "libp2p" and the
  // muxer is to be negotiated with multistream inside TLS.
  std::string muxer;
};

// Dialer side. The socket is connected; ctx bounds the whole handshake (the
// socket is closed when it ends). A wrong peer fails with "peer id mismatch:
// expected <expected>, but remote key matches <actual>".
awaitable<Result<SecureConn>> secure_outbound(const Context& ctx, asio::ip::tcp::socket sock,
                                              std::shared_ptr<Identity> identity, PeerId expected);

// Listener side, for tests and tools (the host itself listens on nothing).
// `alpn_muxer`: the muxer to select by ALPN, or "" to select "libp2p".
awaitable<Result<SecureConn>> secure_inbound(const Context& ctx, asio::ip::tcp::socket sock,
                                             std::shared_ptr<Identity> identity,
                                             std::string alpn_muxer = std::string(kYamux));

}  // namespace peerexit::p2p::tls
