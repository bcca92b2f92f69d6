#pragma once
// The data budget of a calendar period in local time: a day, a week (from
// Monday) or a month. Bytes relayed either way count against it; a new
// period starts from zero.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "limits/units.hpp"

namespace peerexit::limits {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The period holding `t`, named by its first day in local time:
// "day 2026-12-16", "week 2026-12-14", "month 2026-12-01".
std::string period_key(Period p, std::chrono::system_clock::time_point t);
// Whether `key` has that form.
bool valid_period_key(std::string_view key);

// What the state file keeps.
struct BudgetState {
  std::string period;  // period_key()
  std::uint64_t used = 0;
  bool operator==(const BudgetState&) const = default;
};

class DataBudget {
 public:
  DataBudget(BudgetSetting setting, WallClock clock);

  // What became of a count kept from an earlier run.
  enum class Restored {
    taken,    // of this period
    dropped,  // of an earlier period, or of another kind of period
    ahead,    // of a later period than the clock shows: taken, period and all
  };
  // Takes over a count kept from an earlier run. One from a later period
  // (a clock set back, or not yet set on a box without a real-time clock)
  // is kept with its period: the count goes on there until the clock
  // passes it, so a wrong clock never hands out a fresh budget.
  Restored restore(const BudgetState& s);
  // Counts `n` more bytes in the period that was current at the last roll().
  void charge(std::uint64_t n) { used_ = n > UINT64_MAX - used_ ? UINT64_MAX : used_ + n; }
  // Reads the clock: true when a later period has begun (the count starts
  // again from zero). A clock that goes back changes nothing.
  bool roll();

  bool spent() const { return used_ >= setting_.bytes; }
  std::uint64_t left() const { return spent() ? 0 : setting_.bytes - used_; }
  std::uint64_t total() const { return setting_.bytes; }
  BudgetState state() const { return {period_, used_}; }

 private:
  BudgetSetting setting_;
  WallClock clock_;
  std::string period_;
  std::uint64_t used_ = 0;
};

}  // namespace peerexit::limits
