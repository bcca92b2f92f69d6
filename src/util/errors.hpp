#pragma once
// Error texts that other peers and our own log lines rely on ("EOF",
// "unexpected EOF", "short buffer", "i/o timeout", ...). Byte streams map
// the platform's codes onto these so every layer reports the same words.
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

namespace peerexit {

enum class errc {
  ok = 0,
  eof,             // "EOF": the peer ended its data cleanly
  unexpected_eof,  // "unexpected EOF": data ended inside a frame
  short_buffer,    // "short buffer"
  timeout,         // "i/o timeout": a deadline passed
  closed,          // "use of closed network connection"
  reset,           // "stream reset"
  canceled,        // "context canceled"
  deadline_exceeded,  // "context deadline exceeded"
  protocol_error,  // "protocol error"
  limit_exceeded,  // "resource limit exceeded"
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace peerexit

namespace boost::system {
template <>
struct is_error_code_enum<peerexit::errc> : std::true_type {};
}  // namespace boost::system
