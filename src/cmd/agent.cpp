/*
 * Turns the settings into the address list and a fresh identity key, stopping at the first step
 * that fails.
 */
#include "cmd/agent.hpp"

#include <utility>

#include "cmd/addresses.hpp"
#include "cmd/privkey.hpp"
#include "cmd/validate.hpp"

namespace peerexit::cmd {

Prepared prepare(const Settings& settings, log::Logger& logger) {
  // Validation comes first, so bad settings end the start before any parsing or key generation.
  if (auto valid = validateFlags(settings); !valid) {
    logger.fatal(valid.error().text());
  }
  auto addresses = parseAddresses(settings.serverAddress, settings.protocol);
  if (!addresses) {
    logger.fatal("failed to parse server addresses",
                 {log::String("error", addresses.error().text())});
  }
  // No network is running yet, so the slow key generation may block here.
  auto priv_key = generatePrivKey();
  if (!priv_key) {
    logger.fatal("failed to generate RSA key", {log::String("error", priv_key.error().text())});
  }
  // Both results surely hold values here only because logger.fatal does not return.
  return Prepared{std::move(*addresses), std::move(*priv_key)};
}

}  // namespace peerexit::cmd
