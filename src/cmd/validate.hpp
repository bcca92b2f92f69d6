#pragma once
// Checks of the option values that must hold before anything is built.
#include <cstdint>

#include "cmd/flags.hpp"
#include "util/result.hpp"

namespace peerexit::cmd {

// The largest "buffer-copy" accepted: 16 MiB.
inline constexpr std::int64_t kMaxCopyBuffer = std::int64_t{16} << 20;

// The first failing check, in this order: key, server and dns not empty;
// connect, dial and dns time limits at least 1s; heartbeat at least 5s;
// dns written host:port; buffer-copy at most 16 MiB. Options not named
// here are taken as they are.
Status validateFlags(const Settings& settings);

}  // namespace peerexit::cmd
