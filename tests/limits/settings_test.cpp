// The limits as the agent reads them from its environment: a value that is
// refused is reported with its variable and itself, whatever is wrong.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "limits/household.hpp"

namespace peerexit::limits {
namespace {

class Environment : public ::testing::Test {
 protected:
  // The variables belong to the whole process, so all three are cleared after each test, even when
  // an ASSERT leaves the body early. ValuesAtTheBoundsAreTaken relies on this, as it unsets
  // nothing itself.
  void TearDown() override {
    for (const char* v : {kRateLimitVariable, kDataBudgetVariable, kStateDirVariable}) unsetenv(v);
  }
};

TEST_F(Environment, RefusedValuesNameTheirVariableAndThemselves) {
  const struct {
    const char* variable;
    std::string value;
  } cases[] = {
      {kRateLimitVariable, "fast"},
      {kRateLimitVariable, "1000000000TB/s"},
      {kRateLimitVariable, "9Tbit/s"},
      {kRateLimitVariable, "1" + std::string(400, '0') + "B/s"},
      {kRateLimitVariable, "0.5B/s"},
      {kDataBudgetVariable, "5GiB/year"},
      {kDataBudgetVariable, "2EB/month"},
      {kDataBudgetVariable, "1000001TB/month"},
      {kDataBudgetVariable, "99999999999999999999B/day"},
      {kDataBudgetVariable, "1" + std::string(400, '0') + "GB/month"},
      {kStateDirVariable, "/nonexistent/peerexit"},
  };
  for (const auto& c : cases) {
    setenv(c.variable, c.value.c_str(), 1);
    auto s = settings_from_environment();
    // Unset before the next round, so that only one variable is set at a time and an error can
    // come from no other case.
    unsetenv(c.variable);
    ASSERT_FALSE(s) << c.variable << "=" << c.value;
    const std::string& text = s.error().text();
    EXPECT_NE(text.find(c.variable), std::string::npos) << text;
    // The value must appear whole and in quotes, even the one of 401 digits; a shortened value
    // fails here.
    EXPECT_NE(text.find("\"" + c.value + "\""), std::string::npos) << text;
  }
}

TEST_F(Environment, ValuesAtTheBoundsAreTaken) {
  // 8 Tbit/s is 8e12 / 8 = 1e12 bytes per second, and 1000000 TB is 1e18 bytes. Both equal the
  // maximum, so the bounds are inclusive.
  setenv(kRateLimitVariable, "8Tbit/s", 1);
  setenv(kDataBudgetVariable, "1000000TB/week", 1);
  auto s = settings_from_environment();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->rate, kMaxRate);
  ASSERT_TRUE(s->budget);
  EXPECT_EQ(s->budget->bytes, kMaxBudget);
  EXPECT_EQ(s->budget->period, Period::week);
}

}  // namespace
}  // namespace peerexit::limits
