#pragma once
// Error handling shared by the TLS stream and the handshake around it.
#include <openssl/err.h>

#include "util/asio.hpp"
#include "util/errors.hpp"

#include <boost/asio/ssl/error.hpp>

namespace peerexit::p2p::tls {

// SSL_get_error reads the thread's error queue, so it must be empty before
// each call. Clearing walks every slot of the queue (some 800 instructions
// even when empty); looking first costs a fraction of that, and the queue
// is nearly always empty.
inline void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// Socket errors as the words every layer reports.
inline error_code map_error(error_code ec) {
  if (ec == asio::error::eof) return make_error_code(errc::eof);
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return make_error_code(errc::reset);
  }
  return ec;
}

// A failure of our record layer as the library would have reported it.
inline error_code record_failure(int reason) {
  return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category());
}

}  // namespace peerexit::p2p::tls
