#pragma once
// Start-up once the checks have passed: wires the name lookup, the target
// dialer and the client, connects, serves until a signal, shuts down.
#include <functional>
#include <memory>
#include <vector>

#include "client/options.hpp"
#include "cmd/agent.hpp"
#include "cmd/flags.hpp"
#include "log/logger.hpp"

namespace peerexit::cmd {

// The eleven client options, in the order start-up hands them over.
std::vector<client::Option> client_options(const Settings& settings, Prepared prepared,
                                          std::shared_ptr<dialer::Dialer> dialer);

// The connect period in effect: the "ticker-connect" value, or 10 s when
// it is zero or negative (a ticker needs a positive period, and retrying
// without pause would hammer the servers).
std::chrono::nanoseconds connect_period(const Settings& settings);

// Builds everything and runs the agent until SIGINT or SIGTERM; returns
// the exit status (0). A failure to build the client is a fatal entry,
// which ends the process with status 1; a server refusing the API key is
// one that ends it with kExitKeyRefused.
// `started` runs once the client is built, before anything connects. The
// caller flushes the logger.
int run_client(const Settings& settings, std::shared_ptr<log::Logger> logger, Prepared prepared,
              const std::function<void()>& started = {});

}  // namespace peerexit::cmd
