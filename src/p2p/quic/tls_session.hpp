#pragma once
// The TLS 1.3 side of a QUIC connection (GnuTLS, driven by ngtcp2): our
// certificate as the client certificate, ALPN "libp2p", and the peer's
// certificate checked against the peer ID we dial.
#include <optional>
#include <string>

#include <gnutls/gnutls.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "util/result.hpp"

struct ngtcp2_crypto_conn_ref;

namespace peerexit::p2p::tls {
class Identity;
}

namespace peerexit::p2p::quic {

class TlsSession {
 public:
  explicit TlsSession(PeerId expected) : expected_(std::move(expected)) {}
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Sets up the client session for ngtcp2: `ref` becomes the session's
  // pointer (ngtcp2 finds its connection through it), and `verify` runs
  // when the peer's certificate arrives (it calls verify_peer).
  Status init(const tls::Identity& identity, ngtcp2_crypto_conn_ref* ref, gnutls_certificate_verify_function* verify);
  // The libp2p check of the peer's certificate: 0 to go on, -1 to refuse
  // (verify_error() says why).
  int verify_peer(gnutls_session_t session);

  gnutls_session_t native() const { return session_; }
  // The peer's identity key, once verify_peer accepted it.
  const std::optional<crypto::PublicKey>& remote_key() const { return remote_key_; }
  // Why verify_peer refused the peer ("" if it did not).
  const std::string& verify_error() const { return verify_error_; }

 private:
  PeerId expected_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::optional<crypto::PublicKey> remote_key_;
  std::string verify_error_;
};

}  // namespace peerexit::p2p::quic
