#pragma once
// Entries and counts for the operator that the handlers add beside their
// own: which server authorized us, and the tallies behind the heartbeat.
#include "log/logger.hpp"
#include "util/byte_stream.hpp"

namespace peerexit::client {

// A server accepted our key on `stream`: counts it as authorized and writes
// the info entry "server authorized" with its "peerID" and "address".
void log_server_authorized(const ByteStream& stream, log::Logger& logger);

}  // namespace peerexit::client
