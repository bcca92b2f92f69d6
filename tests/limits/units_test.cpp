// How people write the limits: units, bits and bytes, periods, and what is
// refused.
#include <gtest/gtest.h>

#include "limits/units.hpp"

namespace peerexit::limits {
namespace {

TEST(ParseRate, DecimalBinaryBitsAndBytes) {
  const struct {
    const char* text;
    double bytes_per_second;
  } cases[] = {
      {"20MB/s", 20e6},          {"100Mbit/s", 12.5e6},  {"100Mbps", 12.5e6},    {"100 Mb/s", 12.5e6},
      {"1MiB/s", 1048576},       {"1.5 KiB/s", 1536},    {"8kbit/s", 1000},      {"2GiB/sec", 2147483648.0},
      {"500 B/s", 500},          {"500/s", 500},         {"1Gbits/s", 125e6},    {" 10MBps ", 10e6},
      {"0.5TB/second", 0.5e12},  {"64KiBps", 65536},
  };
  for (const auto& c : cases) {
    auto r = parse_rate(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_DOUBLE_EQ(*r, c.bytes_per_second) << c.text;
  }
}

TEST(ParseRate, BadValuesNameThemselves) {
  for (const char* text : {"", "20", "20MB", "0MB/s", "0.0 kB/s", "-5MB/s", "20XB/s", "MB/s", "20MB/h", "20MB/day",
                           "1e6B/s", "20MB/s/s", "fast"}) {
    auto r = parse_rate(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().text().find("\"" + std::string(text) + "\""), std::string::npos) << r.error().text();
  }
}

TEST(ParseBudget, AmountsAndPeriods) {
  const struct {
    const char* text;
    std::uint64_t bytes;
    Period period;
  } cases[] = {
      {"200GB/month", 200'000'000'000, Period::month},
      {"5GiB/day", 5ull << 30, Period::day},
      {"1TB/week", 1'000'000'000'000, Period::week},
      {"10 MiB / day", 10ull << 20, Period::day},
      {"800Gbit/month", 100'000'000'000, Period::month},
      {"3MiB/d", 3ull << 20, Period::day},
      {"1B/Month", 1, Period::month},
  };
  for (const auto& c : cases) {
    auto r = parse_budget(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->bytes, c.bytes) << c.text;
    EXPECT_EQ(r->period, c.period) << c.text;
  }
}

TEST(ParseBudget, BadValues) {
  for (const char* text : {"", "5GiB", "5GiB/year", "5GiB/s", "0GB/month", "-1GB/month", "0.1B/day", "GB/month",
                           "5 parsecs/day", "5GiB/day/day"}) {
    EXPECT_FALSE(parse_budget(text)) << text;
  }
}

}  // namespace
}  // namespace peerexit::limits
