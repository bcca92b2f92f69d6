/*
 * Sets up the GnuTLS client session for a QUIC connection and checks the peer's certificate during
 * the handshake. init() runs first and leaves any partial state to the destructor; GnuTLS later
 * calls the given verify function, which leads to verify_peer(). That stores either the peer's key
 * or the reason for refusal.
 */
#include "p2p/quic/tls_session.hpp"

#include <span>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "p2p/quic/connection.hpp"
#include "p2p/tls/cert.hpp"
#include "p2p/tls/transport.hpp"
#include "p2p/quic/lib_calls.hpp"  // last: renames library calls

namespace peerexit::p2p::quic {
namespace {

std::string gnutls_error(const char* what, int rv) { return std::string(what) + ": " + gnutls_strerror(rv); }

}  // namespace

// The session goes first because it refers to the credentials. Either may be null if init() failed
// early.
TlsSession::~TlsSession() {
  if (session_) gnutls_deinit(session_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Our certificate as the client certificate (the server requires one), TLS
// 1.3 only, ALPN "libp2p", and the peer's certificate checked by us alone:
// it is self-signed, what counts is the libp2p extension.
Status TlsSession::init(const tls::Identity& identity, ngtcp2_crypto_conn_ref* ref,
                        gnutls_certificate_verify_function* verify) {
  const auto& cert = identity.certificate();
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv != 0) return fail(gnutls_error("gnutls credentials", rv));
  gnutls_datum_t cert_d{const_cast<unsigned char*>(cert.cert_der.data()),
                        static_cast<unsigned>(cert.cert_der.size())};
  gnutls_datum_t key_d{const_cast<unsigned char*>(cert.key_der.data()), static_cast<unsigned>(cert.key_der.size())};
  rv = gnutls_certificate_set_x509_key_mem2(cred_, &cert_d, &key_d, GNUTLS_X509_FMT_DER, nullptr, 0);
  // Unlike the calls around it, this one may return a positive index on success, so only negative
  // values are errors.
  if (rv < 0) return fail(gnutls_error("loading our certificate", rv));

  // QUIC has no EndOfEarlyData message, so GnuTLS must neither send nor expect it.
  rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return fail(gnutls_error("gnutls_init", rv));
  // Removes every TLS version and adds back 1.3 alone. QUIC forbids TLS 1.3's middlebox
  // compatibility mode, hence the last option.
  rv = gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  if (rv != 0) return fail(gnutls_error("gnutls priorities", rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return fail("quic: configuring the TLS session failed");
  }
  gnutls_session_set_ptr(session_, ref);
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return fail(gnutls_error("gnutls credentials", rv));
  gnutls_session_set_verify_function(session_, verify);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory, so the handshake fails when the server does not agree on the protocol.
  rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  if (rv != 0) return fail(gnutls_error("gnutls ALPN", rv));
  return {};
}

int TlsSession::verify_peer(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // `n` starts at 0, so a peer without a certificate is reported as "got 0".
  if (certs == nullptr || n != 1) {
    verify_error_ = "expected one certificate in the chain, got " + std::to_string(n);
    return -1;
  }
  auto key = tls::verify_peer_certificate(std::span<const std::uint8_t>(certs[0].data, certs[0].size), expected_);
  if (!key) {
    verify_error_ = key.error().text();
    return -1;
  }
  // Set only after the check against `expected_` has passed.
  remote_key_ = std::move(*key);
  return 0;
}

}  // namespace peerexit::p2p::quic
