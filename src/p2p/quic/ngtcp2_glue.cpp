/*
 * Creates a client's ngtcp2 connection and routes the library's events to the Connection that owns
 * it. new_client_conn() combines the callback table, settings and transport parameters, and
 * registers the owner as ngtcp2's user data; the event trampolines cast that pointer back and call
 * the matching method. GnuTLS's certificate check takes another way, through the pointer stored in
 * the TLS session. Timestamps are steady-clock nanoseconds throughout, so ngtcp2's times can be
 * turned back into timer deadlines.
 */
#include "p2p/quic/ngtcp2_glue.hpp"

#include <string>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "p2p/quic/connection_impl.hpp"
#include "p2p/quic/lib_calls.hpp"  // last: renames library calls

namespace peerexit::p2p::quic {
namespace {

// ---- trampolines

Connection* self_of(void* user_data) { return static_cast<Connection*>(user_data); }

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->on_stream_open(id); }

// The unnamed integer is the data's stream offset. ngtcp2 delivers stream data in order and
// without gaps, so on_stream_data() can append it without looking at the offset.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  return self_of(ud)->on_stream_data(id, flags, data, len);
}

// Offset and length become one end mark in Connection::on_acked(): offset 1000 with length 200
// means everything below 1200 has arrived.
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return self_of(ud)->on_acked(id, offset, len);
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self_of(ud)->on_stream_close(id);
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* ud, void*) {
  return self_of(ud)->on_stream_reset(id);
}

// The peer widened this stream's window. write_step() takes a blocked stream out of the send
// queue, so this event is what puts it back.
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

// ngtcp2 picks the ID length, and datalen must record it because the ID is returned through the
// struct. The reset token is a separate random draw; if either draw fails, the callback fails.
int cb_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// ---- tables

ngtcp2_callbacks callbacks() {
  // Zeroed first, so an event not assigned below stays null, which ngtcp2 takes as no interest in
  // it. The ngtcp2_crypto functions do the TLS and packet protection work.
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
  return cbs;
}

ngtcp2_settings settings(const Config& cfg) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  // Must come from the clock that later calls pass as their timestamp, since ngtcp2 measures its
  // timers from here.
  s.initial_ts = now_ts();
  s.max_window = cfg.max_conn_window;
  s.max_stream_window = cfg.max_stream_window;
  s.handshake_timeout = to_ns(cfg.handshake_timeout);
  return s;
}

// ngtcp2's defaults leave every window and stream count at 0.
ngtcp2_transport_params transport_params(const Config& cfg) {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // "Local" means streams we open and "remote" those the peer opens; both kinds start with the
  // same receive window. Unidirectional streams get no window and a count of 0, which
  // on_stream_open() relies on.
  params.initial_max_stream_data_bidi_local = cfg.stream_window;
  params.initial_max_stream_data_bidi_remote = cfg.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = cfg.conn_window;
  // Bounds the peer's streams open at once: the limit is cumulative in QUIC, and on_stream_close()
  // raises it by one for each peer stream that ends.
  params.initial_max_streams_bidi = cfg.max_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(cfg.idle_timeout);
  return params;
}

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

// Only meaningful for timestamps counted from the same epoch as now_ts().
SteadyClock::time_point to_time_point(ngtcp2_tstamp ts) {
  return SteadyClock::time_point(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(ts)));
}

// For example, 30 ms becomes 30,000,000 ns. The duration must not be negative, as the unsigned
// cast would turn it into a huge value.
std::uint64_t to_ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count()) * NGTCP2_MILLISECONDS;
}

// ngtcp2 copies the tables, so they may be locals here, but it keeps `owner` as a bare pointer:
// the Connection must outlive the ngtcp2_conn.
Status new_client_conn(ngtcp2_conn** out, const ngtcp2_path& path, const Config& cfg, Connection* owner) {
  ngtcp2_callbacks cbs = callbacks();
  ngtcp2_settings s = settings(cfg);
  ngtcp2_transport_params params = transport_params(cfg);
  ngtcp2_cid dcid, scid;
  // A provisional ID for the server, which replaces it with one of its own choice. QUIC requires
  // it to be unpredictable and at least 8 bytes long.
  dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN;
  scid.datalen = 8;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return fail("quic: no random connection IDs");
  }
  int rv = ngtcp2_conn_client_new(out, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cbs, &s, &params, nullptr, owner);
  if (rv != 0) return fail(std::string("quic: ") + ngtcp2_strerror(rv));
  return {};
}

// The session pointer must be the one TlsSession::init() stored. A nonzero result makes GnuTLS
// abort the handshake.
int verify_callback(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return self_of(ref->user_data)->verify_peer(session);
}

}  // namespace peerexit::p2p::quic
