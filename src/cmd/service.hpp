#pragma once
// What an unattended agent offers the machine it runs on, beside its log:
// readiness and status for the service manager (sd_notify, only when started
// by one), the metrics endpoint (only when PEEREXIT_METRICS_ADDR is set), and
// memory handed back after bursts of traffic.
#include <memory>

#include "log/logger.hpp"
#include "util/asio.hpp"

namespace peerexit::cmd {

// Starts both on the agent's event loop. A metrics address that cannot be
// served is a fatal entry: an operator who asked for metrics wants to know.
// Returns what keeps them running (empty when nothing needs keeping), to
// be held until the event loop has stopped.
std::shared_ptr<void> start_services(asio::any_io_executor ex, log::Logger& logger);

// Tells the service manager that the agent is shutting down.
void notify_stopping();

// The status line the service manager shows: "authorized servers: N, open
// tunnels: T, open plain requests: R".
std::string service_status();

}  // namespace peerexit::cmd
