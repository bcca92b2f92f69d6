#pragma once
// The household limits as people write them: "20MB/s", "100Mbit/s",
// "200GB/month", "5GiB/day". Decimal (k, M, G, T) and binary (Ki, Mi, Gi,
// Ti) prefixes; "B" counts bytes, "b" / "bit" counts bits. Numbers are
// read exactly (at most 19 digits), so no text can overflow the reading.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace peerexit::limits {

// The rates taken, in bytes per second. The top, 1 TB/s (8 Tbit/s), is far
// beyond any line a household has, and keeps the bucket's 100 ms worth
// (1e11 bytes) an exact integer in a double and a size_t. The bottom keeps
// the wait for one byte at a second or less.
inline constexpr double kMinRate = 1;
inline constexpr double kMaxRate = 1e12;
// The largest budget taken, in bytes per period: one exabyte. With a
// month at the top rate each way run on past it the count stays below
// 2^63, so it, the state file and the log's 64-bit signed fields stay
// exact.
inline constexpr std::uint64_t kMaxBudget = 1'000'000'000'000'000'000;

enum class Period { day, week, month };
std::string_view period_name(Period p);

struct BudgetSetting {
  std::uint64_t bytes = 0;
  Period period = Period::month;
};

// Bytes per second, from kMinRate to kMaxRate. "/s" (or "ps": "100Mbps")
// is required. An error says what is wrong with the text.
Result<double> parse_rate(std::string_view text);

// A whole number of bytes (one to kMaxBudget) per calendar day, week or
// month.
Result<BudgetSetting> parse_budget(std::string_view text);

}  // namespace peerexit::limits
