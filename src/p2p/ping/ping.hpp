#pragma once
// "/ipfs/ping/1.0.0": the peer sends 32 bytes, we send them back, as often as
// it likes on one stream.
#include <string_view>

#include "p2p/stream.hpp"
#include "util/asio.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::ping {

inline constexpr std::string_view kProtocol = "/ipfs/ping/1.0.0";
inline constexpr std::size_t kPayloadSize = 32;

// Echoes payloads until the peer ends the stream, then closes it (resets it
// on an error or a partial payload).
awaitable<void> serve(StreamPtr s);

// One ping on a negotiated stream: 32 random bytes out, the same 32 back
// within `limit`. The stream stays open for the next one; on failure the
// caller resets it.
awaitable<Status> ping(Stream& s, SteadyClock::duration limit);

}  // namespace peerexit::p2p::ping
