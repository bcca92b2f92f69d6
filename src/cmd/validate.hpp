#pragma once
// Checks of the option values that must hold before anything is built.
#include "cmd/flags.hpp"
#include "util/result.hpp"

namespace peerexit::cmd {

// The first failing check, in this order: key, server and dns not empty;
// connect, dial and dns time limits at least 1s; heartbeat at least 5s.
// Options not named here are taken as they are.
Status validateFlags(const Settings& settings);

}  // namespace peerexit::cmd
