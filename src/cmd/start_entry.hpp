#pragma once
// The first entry of a running agent: what an operator needs to tell one
// agent from another (build, identity, servers) before anything connects.
#include "cmd/agent.hpp"
#include "cmd/flags.hpp"
#include "cmd/key_source.hpp"
#include "log/logger.hpp"

namespace peerexit::cmd {

// Info entry "starting" with "version", "peerID", "servers" (the kept
// multiaddrs, comma-separated), "protocol" (the filter) and "keySource"
// (where the key came from; never the key).
void log_start(log::Logger& logger, const Settings& settings, const std::vector<multiaddr::Multiaddr>& addresses,
              const std::string& peer_id, KeySource key_source);

}  // namespace peerexit::cmd
