/*
 * Joins the server addresses into one comma-separated string and writes it with the build, the
 * identity and the key's origin as a single log entry.
 */
#include "cmd/start_entry.hpp"

#include <string>

#include "build_info.hpp"

namespace peerexit::cmd {

void log_start(log::Logger& logger, const Settings& settings, const std::vector<multiaddr::Multiaddr>& addresses,
              const std::string& peer_id, KeySource key_source) {
  std::string servers;
  for (const auto& a : addresses) {
    // The comma goes before every address but the first, so two give "a,b" and an empty list gives
    // an empty field.
    if (!servers.empty()) servers.push_back(',');
    servers += a.to_string();
  }
  logger.info("starting", {log::String("version", build::kBuildId), log::String("peerID", peer_id),
                           log::String("servers", std::move(servers)), log::String("protocol", settings.protocol),
                           log::String("keySource", std::string(key_source_name(key_source)))});
}

}  // namespace peerexit::cmd
