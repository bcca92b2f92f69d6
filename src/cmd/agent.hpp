#pragma once
// The agent's start-up after the command line has been read and the logger
// built: checks, server list and identity, everything the client is then
// built from.
#include <vector>

#include "cmd/flags.hpp"
#include "log/logger.hpp"
#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/keys.hpp"

namespace peerexit::cmd {

// What start-up has made from the settings before the client is built.
struct Prepared {
  std::vector<multiaddr::Multiaddr> addresses;
  crypto::PrivateKey priv_key;
};

// Validates the settings, parses the server list and makes the identity
// key. Any failure is a fatal log entry, which ends the process with
// status 1; so this returns only on success.
Prepared prepare(const Settings& settings, log::Logger& logger);

}  // namespace peerexit::cmd
