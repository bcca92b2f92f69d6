#pragma once
// Durations are signed 64-bit nanosecond counts throughout the agent. Their
// text forms follow the duration syntax our operators already use on other
// tools ("1m30s", "500ms", "1.5h") so option values and log lines read the
// same everywhere.
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace peerexit {

// Reads an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h");
// a bare "0" is also accepted. Values beyond the int64 range are errors.
// Error texts: `time: invalid duration "x"`, `time: missing unit in duration
// "1"`, `time: unknown unit "x" in duration "1x"`.
Result<std::chrono::nanoseconds> parse_duration(std::string_view text);

// Prints a duration the way parse_duration reads it back: "1h0m0s",
// "1m30s", "2.5s", "500ms", "1.5µs" (U+00B5), "0s", "-1m30s".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace peerexit
