#pragma once
// The client's error values: made once, returned as they are, and told
// apart by their code (Error::is), never by their text.
#include "util/result.hpp"

namespace peerexit::client {

enum class Errc {
  already_connected = 1,
  servers_not_found,
  failed_connect,
  failed_dial,
  no_interfaces,
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

inline const Error ErrAlreadyConnected{make_error_code(Errc::already_connected)};
inline const Error ErrServersNotFound{make_error_code(Errc::servers_not_found)};
inline const Error ErrFailedConnect{make_error_code(Errc::failed_connect)};
inline const Error ErrFailedDial{make_error_code(Errc::failed_dial)};
inline const Error ErrNoInterfaces{make_error_code(Errc::no_interfaces)};

}  // namespace peerexit::client

namespace boost::system {
template <>
struct is_error_code_enum<peerexit::client::Errc> : std::true_type {};
}  // namespace boost::system
