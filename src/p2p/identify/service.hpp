#pragma once
// The identify protocols on libp2p streams: answering "/ipfs/id/1.0.0",
// asking a peer, and taking in "/ipfs/id/push/1.0.0" and
// "/p2p/id/delta/1.0.0" updates. Messages are uvarint-length-delimited.
#include <string_view>

#include "p2p/identify/message.hpp"
#include "p2p/stream.hpp"
#include "util/asio.hpp"

namespace peerexit::p2p::identify {

inline constexpr std::string_view kProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocol = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kDeltaProtocol = "/p2p/id/delta/1.0.0";
inline constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";
// Per message, and messages per exchange (as go reads them).
inline constexpr std::size_t kMaxMessageSize = 8 * 1024;
inline constexpr int kMaxMessages = 10;

// Writes `m` and closes the stream.
awaitable<Status> respond(Stream& s, const Message& m);
// Reads messages until the peer ends its side and merges them into `into`.
awaitable<Status> read_messages(Stream& s, Message& into);
// Reads one delta message.
awaitable<Result<Delta>> read_delta(Stream& s);

}  // namespace peerexit::p2p::identify
