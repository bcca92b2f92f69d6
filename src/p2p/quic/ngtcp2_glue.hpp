#pragma once
// What ngtcp2 needs from us: clock conversions, the callback table that
// forwards its events to the Connection, and the settings and transport
// parameters of a client connection.
#include <chrono>
#include <cstdint>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include "p2p/quic/connection.hpp"
#include "util/asio.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::quic {

class Connection;

ngtcp2_tstamp now_ts();
SteadyClock::time_point to_time_point(ngtcp2_tstamp ts);
std::uint64_t to_ns(std::chrono::milliseconds d);

// Creates the client side of a connection on `path`, with random
// connection IDs, our windows and limits from `cfg`, and ngtcp2's events
// going to `owner`.
Status new_client_conn(ngtcp2_conn** out, const ngtcp2_path& path, const Config& cfg, Connection* owner);

// GnuTLS's certificate check, forwarded to the Connection whose
// ngtcp2_crypto_conn_ref the session points to.
int verify_callback(gnutls_session_t session);

}  // namespace peerexit::p2p::quic
