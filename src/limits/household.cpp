/*
 * Turns limits read from the environment into one object that relays ask for rate grants, report
 * bytes to, and consult before serving a new stream. make() builds the limiters, restores the kept
 * count and spawns keep_count(), which looks for a new period and saves a changed count. Relayed
 * bytes charge the budget and mark it dirty, and admission is decided from that same count. All
 * mutable data sits in State, held jointly by the Household and the coroutine, and State has no
 * lock of its own.
 */
#include "limits/household.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "limits/state_file.hpp"
#include "metrics/stats.hpp"

namespace peerexit::limits {

// Shared so that keep_count() can still read `stopped` after the Household is gone. A null limiter
// or budget means that limit is off; the timer exists only with a budget.
struct Household::State {
  asio::any_io_executor ex;
  std::shared_ptr<log::Logger> logger;
  std::unique_ptr<RateLimiter> up, down;  // to the target, from it
  std::unique_ptr<DataBudget> budget;
  std::string state_path;
  // The count has changed since it was last written. A failed save leaves this set.
  bool dirty = false;
  bool refusing = false;  // as last logged
  bool stopped = false;
  std::unique_ptr<asio::steady_timer> timer;
};

namespace {

// An unset variable and an empty one come out alike, so callers treat both as not set.
std::string getenv_string(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

Error bad_value(const char* variable, const std::string& value, const std::string& why) {
  return Error("invalid value \"" + value + "\" for " + variable + ": " + why);
}

// The wall clock moved on by the number of seconds in `file`.
WallClock shifted_clock(std::string file) {
  // The path is captured by value because the clock outlives this call. A file that is missing or
  // holds no number leaves the offset at zero.
  return [file] {
    std::ifstream in(file);
    long long secs = 0;
    if (in) in >> secs;
    return std::chrono::system_clock::now() + std::chrono::seconds(secs);
  };
}

}  // namespace

Result<Settings> settings_from_environment() {
  Settings s;
  if (auto v = getenv_string(kRateLimitVariable); !v.empty()) {
    auto r = parse_rate(v);
    if (!r) return fail(bad_value(kRateLimitVariable, v, r.error().text()));
    s.rate = *r;
  }
  if (auto v = getenv_string(kDataBudgetVariable); !v.empty()) {
    auto b = parse_budget(v);
    if (!b) return fail(bad_value(kDataBudgetVariable, v, b.error().text()));
    s.budget = *b;
  }
  s.state_dir = getenv_string(kStateDirVariable);
  // Creating and renaming files in a directory takes write and search permission on it.
  // take_kept_count() later proves it with a real write, but only when a budget is set.
  if (!s.state_dir.empty() && ::access(s.state_dir.c_str(), W_OK | X_OK) != 0)
    return fail(bad_value(kStateDirVariable, s.state_dir, "not a writable directory"));
  if (auto f = getenv_string(kTestClockVariable); !f.empty()) s.clock = shifted_clock(f);
  return s;
}

namespace {

void publish(Household::State& st) {
  if (st.budget) metrics::stats().set_budget(st.budget->total(), st.budget->left());
}

// Owns `st` but holds `self` as a bare pointer, which may be used only after `stopped` has been
// seen false since the last wait.
awaitable<void> keep_count(std::shared_ptr<Household::State> st, Household* self) {
  auto last_save = SteadyClock::now();
  while (!st->stopped) {
    st->timer->expires_after(kRollPeriod);
    error_code ec;
    // The destructor's cancel() ends this wait early with an error; `ec` absorbs it so that
    // nothing is thrown, and `stopped` decides what happens next.
    co_await st->timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (st->stopped) co_return;
    self->admit_stream();  // a new period; logs a change of state
    if (st->dirty && SteadyClock::now() - last_save >= kSavePeriod) {
      self->save();
      // Moves on even if the save failed, so a failing disk is tried again after kSavePeriod and
      // not at each one-second tick.
      last_save = SteadyClock::now();
    }
  }
}

// Takes over the count kept in the state directory. A damaged file is kept
// aside for a look and the count starts afresh; one from a later period
// than the clock shows is kept as it is. Then the file is written, so that
// a directory we cannot write to fails now rather than at the first save.
Status take_kept_count(Household::State& st, const std::string& dir) {
  st.state_path = dir + "/" + kStateFileName;
  // Three outcomes: an error (damaged), an empty optional (no file yet, so nothing to restore), or
  // a kept state.
  auto kept = load_state(st.state_path);
  if (!kept) {
    auto aside = set_aside(st.state_path);
    if (!aside) return fail(bad_value(kStateDirVariable, dir, aside.error().text()));
    st.logger->error("data budget state file damaged, kept aside and counting afresh",
                     {log::ErrorValue("error", kept.error()), log::String("keptAs", *aside)});
  } else if (*kept) {
    // Read before restore(), which replaces the budget's period when the kept one is ahead.
    const std::string now = st.budget->state().period;
    if (st.budget->restore(**kept) == DataBudget::Restored::ahead) {
      st.logger->info("data budget count is of a later period than the clock shows, kept until the clock passes it",
                      {log::String("period", (*kept)->period), log::String("clockPeriod", now)});
    }
  }
  if (auto w = save_state(st.state_path, st.budget->state()); !w)
    return fail(bad_value(kStateDirVariable, dir, w.error().text()));
  return {};
}

}  // namespace

Result<std::shared_ptr<Household>> Household::make(asio::any_io_executor ex, Settings s,
                                                   std::shared_ptr<log::Logger> logger) {
  auto st = std::make_shared<State>();
  st->ex = ex;
  st->logger = std::move(logger);
  // Each direction gets its own bucket at the full rate: a limit of 1 MB/s allows 1 MB/s up and 1
  // MB/s down at the same time.
  if (s.rate) {
    st->up = std::make_unique<RateLimiter>(ex, *s.rate);
    st->down = std::make_unique<RateLimiter>(ex, *s.rate);
    // As the bucket holds it: within the bounds whatever the caller gave.
    const double rate = st->up->rate();
    metrics::stats().set_rate_limit(static_cast<std::uint64_t>(rate));
    st->logger->info("rate limit", {log::Int("bytesPerSecond", static_cast<std::int64_t>(rate))});
  }
  if (s.budget) {
    st->budget = std::make_unique<DataBudget>(*s.budget, s.clock);
    if (s.state_dir.empty()) {
      st->logger->info("data budget counted afresh at each start: no state directory",
                       {log::String("variable", kStateDirVariable)});
    } else if (auto kept = take_kept_count(*st, s.state_dir); !kept) {
      return fail(kept.error());
    }
    st->logger->info("data budget", {log::Int("bytes", static_cast<std::int64_t>(st->budget->total())),
                                     log::String("period", std::string(period_name(s.budget->period))),
                                     log::Int("left", static_cast<std::int64_t>(st->budget->left()))});
    publish(*st);
    st->timer = std::make_unique<asio::steady_timer>(ex);
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Household> h(new Household(st));
  if (st->budget) {
    // Logs a kept count that is already spent right away, rather than at the coroutine's first
    // tick.
    h->admit_stream();
    asio::co_spawn(ex, keep_count(st, h.get()), asio::detached);
  }
  return h;
}

// One instance for all callers, built on first use. Its State has no limiter, budget or timer, so
// the null logger and empty executor in it are never reached.
std::shared_ptr<Household> Household::none() {
  static const std::shared_ptr<Household> unlimited(new Household(std::make_shared<State>()));
  return unlimited;
}

Household::~Household() {
  // Must come before the cancel: keep_count() then wakes to find `stopped` set and returns without
  // touching this object.
  st_->stopped = true;
  if (st_->timer) st_->timer->cancel();
  if (st_->budget && st_->dirty) save();
}

bool Household::limited(Direction d) const {
  return static_cast<bool>(d == Direction::to_target ? st_->up : st_->down);
}

awaitable<std::size_t> Household::take(Direction d, std::size_t want) {
  auto& lim = d == Direction::to_target ? st_->up : st_->down;
  if (!lim) co_return want;
  co_return co_await lim->acquire(want);
}

// Hands back the unread part of a grant: 65536 granted and 1500 read refunds 64036. The comparison
// also keeps the unsigned subtraction from wrapping.
void Household::settle(Direction d, std::size_t granted, std::size_t got) {
  auto& lim = d == Direction::to_target ? st_->up : st_->down;
  if (lim && got < granted) lim->refund(granted - got);
}

// Only counts. A budget that runs out here does not end the stream being relayed; admit_stream()
// refuses the ones that come after.
void Household::relayed(Direction d, std::size_t n) {
  if (n == 0) return;
  if (d == Direction::to_target) {
    metrics::stats().bytes_to_target(n);
  } else {
    metrics::stats().bytes_from_target(n);
  }
  if (st_->budget) {
    st_->budget->charge(n);
    st_->dirty = true;
    publish(*st_);
  }
}

bool Household::admit_stream() {
  if (!st_->budget) return true;
  // Rolled before the count is judged, so a stream arriving just after a period ends is not
  // refused on the old count while keep_count() sleeps.
  if (st_->budget->roll()) {
    st_->dirty = true;
    publish(*st_);
  }
  const bool refuse = st_->budget->spent();
  // `refusing` starts out false, so a budget with bytes left logs nothing at start, and a run of
  // refused streams logs one line.
  if (refuse != st_->refusing) {
    st_->refusing = refuse;
    if (refuse) {
      st_->logger->info("data budget spent, refusing new proxy streams until the next period",
                        {log::String("period", st_->budget->state().period)});
    } else {
      st_->logger->info("data budget renewed, serving proxy streams",
                        {log::String("period", st_->budget->state().period),
                         log::Int("left", static_cast<std::int64_t>(st_->budget->left()))});
    }
    publish(*st_);
  }
  return !refuse;
}

void Household::save() {
  if (!st_->budget || st_->state_path.empty()) {
    st_->dirty = false;
    return;
  }
  if (auto w = save_state(st_->state_path, st_->budget->state()); !w) {
    st_->logger->error("failed to save the data budget count", {log::ErrorValue("error", w.error())});
    return;
  }
  st_->dirty = false;
}

}  // namespace peerexit::limits
