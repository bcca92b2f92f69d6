#include "client/operator_log.hpp"

#include "metrics/stats.hpp"
#include "p2p/stream.hpp"

namespace peerexit::client {

void log_server_authorized(const ByteStream& stream, log::Logger& logger) {
  // Streams from the host know their peer; others (tests' in-memory
  // streams) count under an empty name.
  const auto* p2p_stream = dynamic_cast<const p2p::Stream*>(&stream);
  const std::string peer =
      p2p_stream != nullptr && !p2p_stream->remote_peer().empty() ? p2p_stream->remote_peer().to_string() : std::string();
  const std::string addr = p2p_stream != nullptr ? p2p_stream->remote_addr() : std::string();
  metrics::stats().server_authorized(peer);
  logger.info("server authorized", {log::String("peerID", peer), log::String("address", addr)});
}

}  // namespace peerexit::client
