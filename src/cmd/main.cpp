// The agent's entry point: read the command line, build the logger, run
// start-up and the client, flush the logger on the way out.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "cmd/agent.hpp"
#include "cmd/fd_limit.hpp"
#include "cmd/flags.hpp"
#include "cmd/key_source.hpp"
#include "cmd/run.hpp"
#include "cmd/signals.hpp"
#include "cmd/start_entry.hpp"
#include "log/logger.hpp"
#include "p2p/crypto/peer_id.hpp"

int main(int argc, char** argv) {
  using namespace peerexit;
  // Until the agent watches them, a stop signal waits instead of killing
  // it unlogged.
  cmd::hold_stop_signals();

  cmd::ParseResult parsed = cmd::parse_command_line(std::vector<std::string>(argv, argv + argc));
  // Any local user can read our arguments; from here on they no longer
  // show the key.
  cmd::scrub_arguments(argv, argc, parsed.key_values);
  if (parsed.exit_status) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    return *parsed.exit_status;
  }
  cmd::Settings& settings = parsed.settings;

  auto made = log::Logger::New(log::Options{.prod = settings.prod});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 2;
  }
  const std::shared_ptr<log::Logger> logger = std::move(*made);
  // Busy servers need more descriptors than the usual soft limit; the
  // agent runs on with it when the limit cannot be raised.
  if (auto fds = cmd::raise_fd_limit(); !fds) {
    logger->error("cannot raise the open file limit", {log::String("error", fds.error().text())});
  }

  // Failures from here on are fatal entries that end the process at once.
  auto key = cmd::resolve_api_key(settings.apiKey, cmd::process_environment());
  if (!key) logger->fatal("failed to read the api key", {log::String("error", key.error().text())});
  settings.apiKey = std::move(key->key);
  cmd::Prepared prepared = cmd::prepare(settings, *logger);
  // "starting" follows the client's construction, so a start-up failure
  // stays a single fatal entry.
  const auto announce = [&logger, &settings, addresses = prepared.addresses,
                         peer_id = p2p::PeerId::from_public_key(prepared.priv_key.public_key()).to_string(),
                         source = key->source] { cmd::log_start(*logger, settings, addresses, peer_id, source); };
  const int status = cmd::run_client(settings, logger, std::move(prepared), announce);
  // Flushing is the last thing on the way out; its outcome does not matter.
  logger->sync();
  return status;
}
