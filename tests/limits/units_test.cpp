// How people write the limits: units, bits and bytes, periods, and what is
// refused, up to the bounds of what is taken and past them.
#include <gtest/gtest.h>

#include <string>

#include "limits/units.hpp"

namespace peerexit::limits {
namespace {

// A one and 400 zeros, which is past 64 bits and also past the largest double (about 1.8e308), so
// neither way of holding the number could take it.
const std::string kFourHundredDigits = "1" + std::string(400, '0');

TEST(ParseRate, DecimalBinaryBitsAndBytes) {
  // A small b counts bits and a capital B bytes: "100 Mb/s" is 100e6 / 8 = 12.5e6, while " 10MBps
  // " is 10e6. An i makes the prefix binary, so "1.5 KiB/s" is 1.5 * 1024 = 1536. With no unit at
  // all, as in "500/s", the number is bytes.
  const struct {
    const char* text;
    double bytes_per_second;
  } cases[] = {
      {"20MB/s", 20e6},          {"100Mbit/s", 12.5e6},  {"100Mbps", 12.5e6},    {"100 Mb/s", 12.5e6},
      {"1MiB/s", 1048576},       {"1.5 KiB/s", 1536},    {"8kbit/s", 1000},      {"2GiB/sec", 2147483648.0},
      {"500 B/s", 500},          {"500/s", 500},         {"1Gbits/s", 125e6},    {" 10MBps ", 10e6},
      {"0.5TB/second", 0.5e12},  {"64KiBps", 65536},
      // The bounds themselves.
      {"1B/s", 1},               {"8bit/s", 1},          {"1TB/s", 1e12},        {"8Tbit/s", 1e12},
      {"0.000000000001TB/s", 1}, {"000000000000000000000000001TB/s", 1e12},
  };
  for (const auto& c : cases) {
    auto r = parse_rate(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    // The comparison allows a few units in the last place, as a value like 0.000000000001 TB goes
    // through a decimal fraction.
    EXPECT_DOUBLE_EQ(*r, c.bytes_per_second) << c.text;
  }
}

// What is wrong is said; the text itself is named by the caller, with its
// variable.
TEST(ParseRate, BadValues) {
  // Each case fixes which complaint wins. "1e6B/s" has no exponent form and fails on what follows
  // the 1. "7bit/s" is 0.875 bytes, under the lowest rate of 1; "8.1Tbit/s" is 1.0125e12, over the
  // highest of 1e12. 18446744073709551616 is 2^64, the first number that 64 bits can't hold.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "positive number"},           {"20", "per second"},          {"20MB", "per second"},
      {"0MB/s", "above zero"},           {"0.0 kB/s", "above zero"},    {"-5MB/s", "positive number"},
      {"20XB/s", "per second"},          {"MB/s", "positive number"},   {"20MB/h", "per second"},
      {"20MB/day", "per second"},        {"1e6B/s", "per second"},      {"20MB/s/s", "per second"},
      {"fast", "positive number"},
      // Past the bounds, and numbers no 64 bits hold.
      {"1000000000TB/s", "highest rate"}, {"1.000000000001TB/s", "highest rate"}, {"8.1Tbit/s", "highest rate"},
      {"7bit/s", "lowest rate"},          {"0.9B/s", "lowest rate"},
      {kFourHundredDigits + "B/s", "too many digits"},
      {"0." + std::string(400, '0') + "1B/s", "too many digits"},
      {"18446744073709551616B/s", "too many digits"},
  };
  for (const auto& c : cases) {
    auto r = parse_rate(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only a part of the message is compared, so the wording around it may change without touching
    // the table.
    EXPECT_NE(r.error().text().find(c.why), std::string::npos) << c.text << ": " << r.error().text();
  }
}

TEST(ParseBudget, AmountsAndPeriods) {
  // Bytes are whole numbers here, so "1.5B/day" is rounded up to 2. 9007199254740993 is 2^53 + 1,
  // which a double would turn into 9007199254740992; amounts must therefore not pass through one.
  // "800Gbit/month" is 800e9 / 8 = 1e11 bytes.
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
      {"1.5B/day", 2, Period::day},
      // Exact past what a double holds, up to the top.
      {"9007199254740993B/day", 9'007'199'254'740'993, Period::day},
      {"1000000TB/month", kMaxBudget, Period::month},
      {"999999999999999999B/week", 999'999'999'999'999'999, Period::week},
  };
  for (const auto& c : cases) {
    auto r = parse_budget(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->bytes, c.bytes) << c.text;
    EXPECT_EQ(r->period, c.period) << c.text;
  }
}

TEST(ParseBudget, BadValues) {
  // "0GB" and "0.1B" fail for different reasons: the first is zero as written, the second is above
  // zero but comes to less than one byte. "1000000.000001TB" is 1e18 + 1e6 bytes, just over the
  // top. 18446744073709551615 would still fit in 64 bits, yet the complaint expected is about its
  // digits, not about the largest budget.
  const struct {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "positive number"},            {"5GiB", "per day, week or month"},
      {"5GiB/year", "per day, week"},     {"5GiB/s", "per day, week"},
      {"0GB/month", "above zero"},        {"-1GB/month", "positive number"},
      {"0.1B/day", "at least one byte"},  {"GB/month", "positive number"},
      {"5 parsecs/day", "per day, week"}, {"5GiB/day/day", "per day, week"},
      {"1000000.000001TB/month", "largest budget"},
      {"9000000TB/month", "largest budget"},
      {"18446744073709551615B/day", "too many digits"},
      {kFourHundredDigits + "GB/month", "too many digits"},
  };
  for (const auto& c : cases) {
    auto r = parse_budget(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().text().find(c.why), std::string::npos) << c.text << ": " << r.error().text();
  }
}

}  // namespace
}  // namespace peerexit::limits
