#pragma once
// multistream-select 1.0.0 over a byte stream, both sides. Every read takes
// exactly the bytes of one message, never more: whatever follows the last
// message (TLS records on a raw TCP connection, application data a "lazy"
// dialer sent with its proposal) stays in the stream for the next reader.
//
// No time limit of its own: callers bound a negotiation with the stream's
// read deadline (and reset or close the stream when it fails).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/mss/codec.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::mss {

// Reads one message, byte-exact.
awaitable<Result<std::string>> read_message(ByteStream& s);

// Dialer: proposes `proto` (header and proposal in one write) and succeeds
// when the listener echoes it; "na" gives "protocols not supported: [proto]".
awaitable<Status> select_one(ByteStream& s, std::string_view proto);

// Dialer: proposes each protocol in turn until one is accepted; returns it.
awaitable<Result<std::string>> select_one_of(ByteStream& s, std::vector<std::string> protos);

// Listener: answers "na" to every proposal that `supported` refuses (and to
// "ls"), echoes the first one it accepts and returns it. Its header goes
// out at once, unless the dialer's header and proposal are already waiting
// in the stream (ByteStream::readable): then it goes out with the first
// answer, in one write.
awaitable<Result<std::string>> negotiate(ByteStream& s, std::function<bool(std::string_view)> supported);

}  // namespace peerexit::p2p::mss
