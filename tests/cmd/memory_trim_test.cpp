// When the agent hands freed memory back: once after each burst of
// traffic, as soon as a period is calm, never during steady traffic or
// while idle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/memory_trim.hpp"

namespace peerexit::cmd {
namespace {

constexpr std::uint64_t kBusy = TrimRule::kBusy;
constexpr std::uint64_t kCalm = TrimRule::kCalm;

struct TrimCase {
  const char* name;
  std::vector<std::uint64_t> periods;  // bytes relayed in each
  std::string trims;                   // per period: 'T' trimmed, '.' not
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, OncePerBurstWhenCalm) {
  TrimRule rule;
  std::string got;
  for (auto bytes : GetParam().periods) got += rule.after_period(bytes) ? 'T' : '.';
  EXPECT_EQ(got, GetParam().trims);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, Trim,
    ::testing::Values(TrimCase{"idle", {0, 0, 0}, "..."},
                      TrimCase{"steady_traffic", {kBusy, kBusy, 5 * kBusy}, "..."},
                      TrimCase{"burst_then_idle", {kBusy, 0, 0}, ".T."},
                      // A trickle (plain requests, say) after the burst
                      // delays the trim until a calm period.
                      TrimCase{"trickle_after_burst", {kBusy, kCalm, kBusy - 1, kCalm - 1, 0}, "...T."},
                      TrimCase{"two_bursts", {kBusy, 0, 2 * kBusy, 10, 0}, ".T.T."},
                      TrimCase{"trickle_alone", {kBusy - 1, 0, kCalm, 0}, "...."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peerexit::cmd
