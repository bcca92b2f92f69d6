/*
 * Drives parse_duration and format_duration through tables that pair a text with a nanosecond
 * count or an error text, all in Go's notation. Accepted and rejected inputs have a table each,
 * and many rows sit right at the limits of a signed 64-bit count. The formatting table is used in
 * both directions, so its texts must also parse back to the same count.
 */
#include "util/duration.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace peerexit {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kS = 1'000'000'000;
constexpr std::int64_t kMin = 60 * kS;
constexpr std::int64_t kH = 60 * kMin;
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
// Its magnitude is one more than kMaxI64, so 9223372036854775808ns is valid only with a minus
// sign. A parser that builds a positive int64 and negates it would lose this value.
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

struct ParseCase {
  std::string text;
  std::int64_t want;
};

TEST(ParseDuration, AcceptsGoSyntax) {
  // Units may come in any order, and digits may be absent on one side of the dot. Whole numbers
  // must stay integers: 9007199254740993 is 2^53 + 1, which a double cannot hold. Fractions below
  // a nanosecond are dropped, so 0.8301034832854775807h, about 2988.3725398277s, ends in
  // 372539827ns. Yet 0.3333333333333333333h must give exactly 20 minutes, although the exact
  // product falls about 1.2e-7 ns short and plain integer truncation would yield 1199999999999.
  const ParseCase cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kS},
      {"30s", 30 * kS},
      {"1478s", 1478 * kS},
      {"-5s", -5 * kS},
      {"+5s", 5 * kS},
      {"-0s", 0},
      {"5.0s", 5 * kS},
      {"5.6s", 5 * kS + 600 * kMs},
      {"5.s", 5 * kS},
      {".5s", 500 * kMs},
      {"1.0s", kS},
      {"1.00s", kS},
      {"1.004s", kS + 4 * kMs},
      {"1.0040s", kS + 4 * kMs},
      {"100.00100s", 100 * kS + 1 * kMs},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},  // micro sign
      {"12\u03bcs", 12'000},  // Greek mu
      {"13ms", 13 * kMs},
      {"14s", 14 * kS},
      {"15m", 15 * kMin},
      {"16h", 16 * kH},
      {"3h30m", 3 * kH + 30 * kMin},
      {"10.5s4m", 4 * kMin + 10 * kS + 500 * kMs},
      {"-2m3.4s", -(2 * kMin + 3 * kS + 400 * kMs)},
      {"1h2m3s4ms5us6ns", kH + 2 * kMin + 3 * kS + 4 * kMs + 5'000 + 6},
      {"39h9m14.425s", 39 * kH + 9 * kMin + 14 * kS + 425 * kMs},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * kMin},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", kMaxI64},
      {"9223372036854775.807us", kMaxI64},
      {"9223372036s854ms775us807ns", kMaxI64},
      {"-9223372036854775808ns", kMinI64},
      {"-9223372036854775.808us", kMinI64},
      {"-9223372036s854ms775us808ns", kMinI64},
      {"-2562047h47m16.854775808s", kMinI64},
      {"0.100000000000000000000h", 6 * kMin},
      {"0.830103483285477580700h", 49 * kMin + 48 * kS + 372539827},
      {"999ms", 999 * kMs},
      {"4999ms", 4999 * kMs},
      {"1m30s", 90 * kS},
      {"1.5h", 90 * kMin},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    // ASSERT ends the whole test here because the next line dereferences got; a merely wrong count
    // lets the later rows run.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseDuration, RejectsWithGoErrorTexts) {
  // A lone 0 needs no unit, but 00 does. A unit runs up to the next digit or dot, which is why "5
  // s" names " s" with its space. Overflow is checked on the sum too: in
  // 9223372036s854ms775us808ns each part fits, but the total is kMaxI64 + 1. The value
  // 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits. In the raw strings \xc2\xb5 is
  // literal text: the message escapes the bytes of a non-ASCII unit.
  const ErrorCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"+", R"(time: invalid duration "+")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.1.1s", R"(time: missing unit in duration "1.1.1s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {" 5s", R"(time: invalid duration " 5s")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"\"s", R"(time: invalid duration "\"s")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036s854ms775us808ns", R"(time: invalid duration "9223372036s854ms775us808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"18446744073709551616ns", R"(time: invalid duration "18446744073709551616ns")"},
  };
  for (const auto& c : cases) {
    auto got = parse_duration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text << " parsed as " << got->count();
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

struct FormatCase {
  std::int64_t d;
  std::string want;
};

TEST(FormatDuration, MatchesGoNotation) {
  // Below one second a single unit is used, the largest that leaves at least 1, so 999'999'999
  // prints as 999.999999ms. From one second up, the lower units stay even when zero: 8h plus 1ns
  // gives 8h0m0.000000001s. Trailing zeros of a fraction are cut, as in 2.5s.
  const FormatCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'100, "1.1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {2'200 * 1'000, "2.2ms"},
      {500 * kMs, "500ms"},
      {999'999'999, "999.999999ms"},
      {kS, "1s"},
      {2500 * kMs, "2.5s"},
      {10 * kS, "10s"},
      {15 * kS, "15s"},
      {90 * kS, "1m30s"},
      {4 * kMin + 5 * kS + 1, "4m5.000000001s"},
      {5 * kH + 6 * kMin + 7001 * kMs, "5h6m7.001s"},
      {8 * kH + 1, "8h0m0.000000001s"},
      {kH, "1h0m0s"},
      {-1, "-1ns"},
      {-1'500, "-1.5\u00b5s"},
      {-90 * kS, "-1m30s"},
      {kMaxI64, "2562047h47m16.854775807s"},
      {kMinI64, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_duration(nanoseconds{c.d}), c.want) << c.d;
    // Every printed duration reads back as itself.
    auto back = parse_duration(c.want);
    // This also covers kMinI64, whose text must survive the way back although its magnitude does
    // not fit a positive int64.
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.d) << c.want;
  }
}

}  // namespace
}  // namespace peerexit
