#include "limits/budget.hpp"

#include <cstdio>
#include <ctime>

namespace peerexit::limits {

std::string period_key(Period p, std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  if (p == Period::month) {
    tm.tm_mday = 1;
  } else if (p == Period::week) {
    // Back to Monday; mktime brings the date into range again.
    tm.tm_mday -= (tm.tm_wday + 6) % 7;
    tm.tm_hour = 12;  // away from a DST change at midnight
    tm.tm_isdst = -1;
    std::mktime(&tm);
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %04d-%02d-%02d", std::string(period_name(p)).c_str(), tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

DataBudget::DataBudget(BudgetSetting setting, WallClock clock)
    : setting_(setting), clock_(std::move(clock)), period_(period_key(setting_.period, clock_())) {}

namespace {

// Whether two keys name the same kind of period. Keys of one kind order
// as their dates do, the dates being fixed-width.
bool same_kind(std::string_view a, std::string_view b) { return a.substr(0, a.find(' ')) == b.substr(0, b.find(' ')); }

}  // namespace

bool valid_period_key(std::string_view key) {
  const auto space = key.find(' ');
  if (space == std::string_view::npos) return false;
  const auto kind = key.substr(0, space);
  const auto date = key.substr(space + 1);
  if (kind != "day" && kind != "week" && kind != "month") return false;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (date[i] < '0' || date[i] > '9') return false;
  return true;
}

DataBudget::Restored DataBudget::restore(const BudgetState& s) {
  if (!same_kind(s.period, period_) || s.period < period_) return Restored::dropped;
  const bool ahead = s.period > period_;
  period_ = s.period;
  used_ = s.used;
  return ahead ? Restored::ahead : Restored::taken;
}

bool DataBudget::roll() {
  auto key = period_key(setting_.period, clock_());
  if (key <= period_) return false;
  period_ = std::move(key);
  used_ = 0;
  return true;
}

}  // namespace peerexit::limits
