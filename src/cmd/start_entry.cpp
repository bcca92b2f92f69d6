#include "cmd/start_entry.hpp"

#include <string>

#include "build_info.hpp"

namespace peerexit::cmd {

void logStart(log::Logger& logger, const Settings& settings, const std::vector<multiaddr::Multiaddr>& addresses,
              const std::string& peerID, KeySource keySource) {
  std::string servers;
  for (const auto& a : addresses) {
    if (!servers.empty()) servers.push_back(',');
    servers += a.to_string();
  }
  logger.info("starting", {log::String("version", build::kBuildId), log::String("peerID", peerID),
                           log::String("servers", std::move(servers)), log::String("protocol", settings.protocol),
                           log::String("keySource", std::string(keySourceName(keySource)))});
}

}  // namespace peerexit::cmd
