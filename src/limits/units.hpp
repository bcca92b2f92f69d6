#pragma once
// The household limits as people write them: "20MB/s", "100Mbit/s",
// "200GB/month", "5GiB/day". Decimal (k, M, G, T) and binary (Ki, Mi, Gi,
// Ti) prefixes; "B" counts bytes, "b" / "bit" counts bits.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace peerexit::limits {

enum class Period { day, week, month };
std::string_view period_name(Period p);

struct BudgetSetting {
  std::uint64_t bytes = 0;
  Period period = Period::month;
};

// Bytes per second, above zero. "/s" (or "ps": "100Mbps") is required.
Result<double> parse_rate(std::string_view text);

// A whole number of bytes (at least one) per calendar day, week or month.
Result<BudgetSetting> parse_budget(std::string_view text);

}  // namespace peerexit::limits
