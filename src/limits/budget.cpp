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

void DataBudget::restore(const BudgetState& s) {
  if (s.period == period_) used_ = s.used;
}

bool DataBudget::roll() {
  auto key = period_key(setting_.period, clock_());
  if (key == period_) return false;
  period_ = std::move(key);
  used_ = 0;
  return true;
}

}  // namespace peerexit::limits
