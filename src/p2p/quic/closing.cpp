// How a QUIC connection ends, and the reason each way gives.
#include <string>

#include "p2p/quic/connection_impl.hpp"
#include "p2p/quic/ngtcp2_glue.hpp"
#include "util/errors.hpp"
#include "p2p/quic/lib_calls.hpp"  // last: renames library calls

namespace peerexit::p2p::quic {

// Builds the error from the close details ngtcp2 recorded. A transport code of NGTCP2_CRYPTO_ERROR
// + 42 before confirmation reads as "TLS alert 42"; after confirmation the same code is reported
// as a plain transport error.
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

// Maps an ngtcp2 error to a reason and ends the connection. The cases in the switch terminate
// without sending anything; all other errors first tell the peer with a CONNECTION_CLOSE.
void Connection::fail_with(int rv) {
  if (closed_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      // A stateless reset also arrives as DRAINING but carries no close code or reason, so the
      // flag set by on_stateless_reset() is checked before peer_close_error() reads them.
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
    // The verification error is preferred because it says what was wrong with the peer's
    // certificate, where the alert is only a number.
    text = tls_.verify_error().empty() ? "quic: TLS handshake failed (alert " +
                                             std::to_string(ngtcp2_conn_get_tls_alert(conn_)) + ")"
                                       : tls_.verify_error();
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = std::string("quic: ") + ngtcp2_strerror(rv);
  }
  // Must come before terminate(), which closes the socket.
  write_close(ccerr);
  terminate(Error(make_error_code(errc::protocol_error), text), make_error_code(errc::reset));
}

// Reuses wbuf_, overwriting any packets flush() has gathered there but not sent; flush() returns
// right after fail_with(), so they are never sent afterwards. When ngtcp2 yields no packet,
// nothing goes out.
void Connection::write_close(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, wbuf_.data(), kMaxPacket, &ccerr, now_ts());
  if (n > 0) {
    error_code ignored;
    socket_.send(asio::buffer(wbuf_.data(), static_cast<std::size_t>(n)), 0, ignored);
  }
}

void Connection::send_close(std::uint64_t app_code) {
  // conn_ is still null when init() failed early and connect() calls close(). In the closing or
  // draining period the close has already been sent or received.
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

// The single exit for every way of ending: the first caller's reason stays and later calls do
// nothing. closed_ and reason_ are set before the timers are cancelled, because handshake() wakes
// on hs_wake_ and then reads both.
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
    // The error and the flag are set before the wake-ups, so a resumed reader or writer finds them
    // in place.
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
  armed_expiry_ = UINT64_MAX;
  // Posted rather than called, so the handler never runs inside the call that ended the
  // connection; self keeps the object alive until then. If start() has not run yet, it posts this
  // notification itself.
  if (started_) {
    auto self = shared_from_this();
    asio::post(ex_, [self] {
      if (self->closed_handler_) self->closed_handler_(self->reason_);
    });
  }
}

}  // namespace peerexit::p2p::quic
