#pragma once
// GnuTLS and ngtcp2 are loaded on the first QUIC connection, not at start:
// an agent that only dials over TCP never maps them (about 2 MiB of its
// resident memory, most of it their start-up work). Each function the QUIC
// code calls is reached through the table below; `lib_calls.hpp` maps the
// library's own names onto it, so the calls read as usual.
#include <string>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

// Every library function the QUIC code uses, by its linker name.
#define PEEREXIT_QUIC_LIB_FUNCTIONS(X) \
  X(gnutls_alpn_set_protocols) \
  X(gnutls_certificate_allocate_credentials) \
  X(gnutls_certificate_free_credentials) \
  X(gnutls_certificate_get_peers) \
  X(gnutls_certificate_set_x509_key_mem2) \
  X(gnutls_credentials_set) \
  X(gnutls_deinit) \
  X(gnutls_init) \
  X(gnutls_priority_set_direct) \
  X(gnutls_rnd) \
  X(gnutls_session_get_ptr) \
  X(gnutls_session_set_ptr) \
  X(gnutls_session_set_verify_function) \
  X(gnutls_strerror) \
  X(ngtcp2_conn_client_new_versioned) \
  X(ngtcp2_conn_del) \
  X(ngtcp2_conn_extend_max_offset) \
  X(ngtcp2_conn_extend_max_stream_offset) \
  X(ngtcp2_conn_extend_max_streams_bidi) \
  X(ngtcp2_conn_get_connection_close_error) \
  X(ngtcp2_conn_get_expiry) \
  X(ngtcp2_conn_get_max_stream_data_left) \
  X(ngtcp2_conn_get_path_max_tx_udp_payload_size) \
  X(ngtcp2_conn_get_remote_transport_params) \
  X(ngtcp2_conn_get_tls_alert) \
  X(ngtcp2_conn_handle_expiry) \
  X(ngtcp2_conn_is_in_closing_period) \
  X(ngtcp2_conn_is_in_draining_period) \
  X(ngtcp2_conn_open_bidi_stream) \
  X(ngtcp2_conn_read_pkt_versioned) \
  X(ngtcp2_conn_set_keep_alive_timeout) \
  X(ngtcp2_conn_set_tls_native_handle) \
  X(ngtcp2_conn_shutdown_stream) \
  X(ngtcp2_conn_shutdown_stream_write) \
  X(ngtcp2_conn_update_pkt_tx_time) \
  X(ngtcp2_conn_write_connection_close_versioned) \
  X(ngtcp2_conn_writev_stream_versioned) \
  X(ngtcp2_connection_close_error_default) \
  X(ngtcp2_connection_close_error_set_application_error) \
  X(ngtcp2_connection_close_error_set_transport_error_liberr) \
  X(ngtcp2_connection_close_error_set_transport_error_tls_alert) \
  X(ngtcp2_crypto_client_initial_cb) \
  X(ngtcp2_crypto_decrypt_cb) \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb) \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb) \
  X(ngtcp2_crypto_encrypt_cb) \
  X(ngtcp2_crypto_get_path_challenge_data_cb) \
  X(ngtcp2_crypto_gnutls_configure_client_session) \
  X(ngtcp2_crypto_hp_mask_cb) \
  X(ngtcp2_crypto_recv_crypto_data_cb) \
  X(ngtcp2_crypto_recv_retry_cb) \
  X(ngtcp2_crypto_update_key_cb) \
  X(ngtcp2_crypto_version_negotiation_cb) \
  X(ngtcp2_is_bidi_stream) \
  X(ngtcp2_path_storage_init) \
  X(ngtcp2_path_storage_zero) \
  X(ngtcp2_settings_default_versioned) \
  X(ngtcp2_strerror) \
  X(ngtcp2_transport_params_default_versioned)

namespace peerexit::p2p::quic {

struct QuicLibs {
#define PEEREXIT_QUIC_LIB_POINTER(name) decltype(&::name) name = nullptr;
  PEEREXIT_QUIC_LIB_FUNCTIONS(PEEREXIT_QUIC_LIB_POINTER)
#undef PEEREXIT_QUIC_LIB_POINTER
};

// Opens the library `soname` and fills `table` from it and what it
// depends on: "" when every function was found, else why not (the library
// is then closed again). On success the library stays open for good.
std::string open_quic_libs(const char* soname, QuicLibs& table);

// Loads the libraries once (later calls return the first outcome): the
// table, or nullptr with the reason in `why`.
const QuicLibs* load_quic_libs(std::string* why = nullptr);

// The table, loading it if need be. Only for code that runs once a QUIC
// connection exists, which load_quic_libs() has already let through.
const QuicLibs& quic_libs();

}  // namespace peerexit::p2p::quic
