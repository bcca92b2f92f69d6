#pragma once
// Writing a target's response onto the proxy stream the way a standard
// HTTP/1.1 response writer does. There is no buffer of our own: the status
// line, each part of each header line, and each chunk's size line, data and
// ending are separate writes.
#include "client/http_transport.hpp"
#include "util/byte_stream.hpp"
#include "util/result.hpp"

namespace peerexit::client {

// Copies the body from the target as it arrives. Fails with the stream's
// write error, or with the body's error when the target's body fails or
// ends early.
awaitable<Status> write_response(Response& resp, ByteStream& out);

}  // namespace peerexit::client
