#include "cmd/agent.hpp"

#include <utility>

#include "cmd/addresses.hpp"
#include "cmd/privkey.hpp"
#include "cmd/validate.hpp"

namespace peerexit::cmd {

Prepared prepare(const Settings& settings, log::Logger& logger) {
  if (auto valid = validateFlags(settings); !valid) {
    logger.fatal(valid.error().text());
  }
  auto addresses = parseAddresses(settings.serverAddress, settings.protocol);
  if (!addresses) {
    logger.fatal("failed to parse server addresses",
                 {log::String("error", addresses.error().text())});
  }
  // No network is running yet, so the slow key generation may block here.
  auto privKey = generatePrivKey();
  if (!privKey) {
    logger.fatal("failed to generate RSA key", {log::String("error", privKey.error().text())});
  }
  return Prepared{std::move(*addresses), std::move(*privKey)};
}

int run(const Settings& settings, log::Logger& logger) {
  Prepared prepared = prepare(settings, logger);
  // The name lookup, the target dialer and the client are built from
  // `settings` and `prepared` next; until the client exists the agent has
  // nothing to connect and ends here.
  static_cast<void>(prepared);
  return 0;
}

}  // namespace peerexit::cmd
