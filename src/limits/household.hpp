#pragma once
// What the person lending the connection allows: a rate limit per
// direction for all proxied traffic together, and a data budget per
// calendar period. Off unless set (PEEREXIT_RATE_LIMIT,
// PEEREXIT_DATA_BUDGET, PEEREXIT_STATE_DIR).
//
// Both proxy paths meter their relaying through one hook: take() before a
// read (waits for the rate limit, caps the read), settle() after it, and
// relayed() for the bytes that went across (the byte counters, the budget).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "limits/budget.hpp"
#include "limits/token_bucket.hpp"
#include "limits/units.hpp"
#include "log/logger.hpp"
#include "util/asio.hpp"
#include "util/result.hpp"

namespace peerexit::limits {

inline constexpr const char* kRateLimitVariable = "PEEREXIT_RATE_LIMIT";
inline constexpr const char* kDataBudgetVariable = "PEEREXIT_DATA_BUDGET";
inline constexpr const char* kStateDirVariable = "PEEREXIT_STATE_DIR";
// For tests: a file holding a number of seconds added to the wall clock
// the budget's periods are read from (read again at each look).
inline constexpr const char* kTestClockVariable = "PEEREXIT_TEST_BUDGET_CLOCK";

// How often the count goes to the state file while it changes, and how
// often the period is looked at.
inline constexpr std::chrono::seconds kSavePeriod{5};
inline constexpr std::chrono::seconds kRollPeriod{1};

enum class Direction { to_target, from_target };

struct Settings {
  std::optional<double> rate;  // bytes per second
  std::optional<BudgetSetting> budget;
  std::string state_dir;  // empty: the count starts afresh at each start
  WallClock clock = &std::chrono::system_clock::now;
};

// The settings from the environment. An error names the variable and its
// value.
Result<Settings> settings_from_environment();

class Household {
 public:
  // Loads the kept count and checks the state directory can be written.
  // Logs what applies. Without any limit the hook only counts bytes.
  static Result<std::shared_ptr<Household>> make(asio::any_io_executor ex, Settings s,
                                                 std::shared_ptr<log::Logger> logger);
  // The hook without limits.
  static std::shared_ptr<Household> none();
  ~Household();

  // Whether `d` has a rate limit. Without one a relay skips take() and
  // settle(): no coroutine frame per read.
  bool limited(Direction d) const;
  // Before reading up to `want` bytes going `d`: waits for the rate limit
  // and returns how many may be read (at least one).
  awaitable<std::size_t> take(Direction d, std::size_t want);
  // A read of a grant of `granted` bytes brought `got`.
  void settle(Direction d, std::size_t granted, std::size_t got);
  // `n` bytes went across: counted, and charged to the budget.
  void relayed(Direction d, std::size_t n);

  // Whether a new proxy stream may be served: not once the budget is
  // spent. Logs each change between the two.
  bool admit_stream();

  // Writes the count now (also done every few seconds while it changes).
  void save();

  struct State;

 private:
  explicit Household(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace peerexit::limits
