#pragma once
// Socket calls that do not wait, for code that tries a socket before it
// goes through the event loop (an operation Asio could finish at once still
// costs a queued completion and a poll of the reactor).
#include <cstddef>

#include "util/asio.hpp"

namespace peerexit {

// One send (no SIGPIPE): the bytes the socket took; 0 with ec set to
// would_block when it is full, or to the socket's error.
std::size_t send_now(int fd, const void* data, std::size_t size, error_code& ec);

// One receive: the bytes read; 0 with ec set to eof at the end, to
// would_block when nothing is there, or to the socket's error.
std::size_t receive_now(int fd, void* data, std::size_t size, error_code& ec);

}  // namespace peerexit
