// Calendar periods in local time, the budget's count across them, and the
// state file that carries the count over a restart.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "client/log_capture.hpp"
#include "limits/budget.hpp"
#include "limits/household.hpp"
#include "limits/state_file.hpp"
#include "metrics/stats.hpp"

namespace peerexit::limits {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// Central European time: an hour ahead of UTC in winter, two in summer.
class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A moment given in UTC.
  static Time utc(int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalTime, PeriodsBeginInLocalTime) {
  const struct {
    Period p;
    Time t;
    const char* key;
  } cases[] = {
      // 23:30 UTC is already the next day (and month) here.
      {Period::day, utc(2026, 12, 16, 22, 59), "day 2026-12-16"},
      {Period::day, utc(2026, 12, 16, 23, 30), "day 2026-12-17"},
      {Period::month, utc(2026, 3, 31, 21, 30), "month 2026-03-01"},
      {Period::month, utc(2026, 3, 31, 22, 30), "month 2026-04-01"},
      {Period::month, utc(2026, 12, 31, 23, 30), "month 2027-01-01"},
      // Weeks begin on Monday: 2026-12-14 is one.
      {Period::week, utc(2026, 12, 16, 12, 0), "week 2026-12-14"},
      {Period::week, utc(2026, 12, 20, 22, 59), "week 2026-12-14"},
      {Period::week, utc(2026, 12, 20, 23, 30), "week 2026-12-21"},
      {Period::week, utc(2027, 1, 2, 12, 0), "week 2026-12-28"},
      // Across the spring change of the clocks.
      {Period::week, utc(2026, 3, 29, 12, 0), "week 2026-03-23"},
  };
  for (const auto& c : cases) EXPECT_EQ(period_key(c.p, c.t), c.key) << c.key;
}

TEST_F(LocalTime, BudgetIsSpentThenRenewedInTheNextPeriod) {
  Time now = utc(2026, 1, 31, 12, 0);
  DataBudget b({1000, Period::month}, [&] { return now; });
  EXPECT_FALSE(b.spent());
  b.charge(600);
  EXPECT_EQ(b.left(), 400u);
  b.charge(600);  // a tunnel already open runs on past the budget
  EXPECT_TRUE(b.spent());
  EXPECT_EQ(b.left(), 0u);
  EXPECT_FALSE(b.roll());
  now = utc(2026, 1, 31, 22, 59);  // 23:59 local
  EXPECT_FALSE(b.roll());
  EXPECT_TRUE(b.spent());
  now = utc(2026, 1, 31, 23, 0);  // midnight local: February
  EXPECT_TRUE(b.roll());
  EXPECT_FALSE(b.spent());
  EXPECT_EQ(b.left(), 1000u);
  EXPECT_EQ(b.state(), (BudgetState{"month 2026-02-01", 0}));

  // A count kept from this period is taken over; one from another is not.
  b.restore({"month 2026-02-01", 250});
  EXPECT_EQ(b.left(), 750u);
  b.restore({"month 2026-01-01", 999});
  b.restore({"day 2026-02-01", 999});
  EXPECT_EQ(b.left(), 750u);
}

// A count kept from a later period than the clock shows (the clock set
// back, or not yet set after a start without a real-time clock) is kept
// with its period until the clock passes it; a clock that goes back while
// running changes nothing either. Neither hands out a fresh budget.
TEST_F(LocalTime, LaterPeriodIsKeptUntilTheClockPassesIt) {
  Time now = utc(2026, 1, 10, 12, 0);
  DataBudget b({1000, Period::month}, [&] { return now; });
  EXPECT_EQ(b.restore({"month 2026-01-01", 100}), DataBudget::Restored::taken);
  EXPECT_EQ(b.restore({"month 2025-12-01", 999}), DataBudget::Restored::dropped);
  EXPECT_EQ(b.restore({"day 2026-03-01", 999}), DataBudget::Restored::dropped);
  EXPECT_EQ(b.left(), 900u);
  EXPECT_EQ(b.restore({"month 2026-03-01", 700}), DataBudget::Restored::ahead);
  EXPECT_EQ(b.state(), (BudgetState{"month 2026-03-01", 700}));
  b.charge(50);
  for (Time t : {utc(2026, 1, 31, 23, 30), utc(2026, 3, 15, 0, 0), utc(2026, 1, 1, 0, 0)}) {
    now = t;
    EXPECT_FALSE(b.roll());
    EXPECT_EQ(b.state(), (BudgetState{"month 2026-03-01", 750}));
  }
  now = utc(2026, 4, 2, 0, 0);
  EXPECT_TRUE(b.roll());
  EXPECT_EQ(b.state(), (BudgetState{"month 2026-04-01", 0}));
  // Back a month while running: still April's count.
  b.charge(10);
  now = utc(2026, 3, 31, 12, 0);
  EXPECT_FALSE(b.roll());
  EXPECT_EQ(b.state(), (BudgetState{"month 2026-04-01", 10}));
  // The count saturates rather than wraps.
  b.charge(UINT64_MAX);
  EXPECT_TRUE(b.spent());
  EXPECT_EQ(b.state().used, UINT64_MAX);
}

// Runs `fn` in a child process: what it returned, or nullopt when it died
// or had not returned within 10 s (it is then killed). Its address space
// is capped (outside sanitizer builds), so reading without end fails
// instead of filling the machine.
std::optional<bool> in_child(const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit cap{1ul << 30, 1ul << 30};
    ::setrlimit(RLIMIT_AS, &cap);
#endif
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFEXITED(status)) return std::nullopt;
      return WEXITSTATUS(status) == 0;
    }
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

const std::string kGoodState = "peerexit data budget 1\nperiod day 2026-12-16\nused 5\n";

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peerexit-limits-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/" + kStateFileName;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& text) { std::ofstream(path) << text; }
  std::string dir, path;
};

TEST_F(StateDir, SavedStateLoadsBackAndIsReplacedWhole) {
  auto none = load_state(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(save_state(path, {"day 2026-12-16", 123}));
  ASSERT_TRUE(save_state(path, {"day 2026-12-16", 18'446'744'073'709'551'615u}));
  auto back = load_state(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (BudgetState{"day 2026-12-16", 18'446'744'073'709'551'615u}));
  // Nothing but the file itself is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(StateDir, DamagedFilesAreErrors) {
  for (const char* text : {"", "garbage\n", "peerexit data budget 1\nperiod day 2026-12-16\n",
                           "peerexit data budget 1\nperiod day 2026-12-16\nused -5\n",
                           "peerexit data budget 1\nperiod day 2026-12-16\nused 12x\n",
                           "peerexit data budget 1\nperiod day 2026-12-16\nused 99999999999999999999\n",
                           "peerexit data budget 2\nperiod day 2026-12-16\nused 5\n",
                           "peerexit data budget 1\nperiod day garbage\nused 5\n",
                           "peerexit data budget 1\nperiod day 2026-12-1x\nused 5\n",
                           "peerexit data budget 1\nperiod year 2026-12-16\nused 5\n"}) {
    write(text);
    EXPECT_FALSE(load_state(path)) << text;
  }
}

// What is at the path but not a small regular file is refused at once,
// without following a link, waiting for a FIFO's writer or reading on
// without end.
TEST_F(StateDir, OnlySmallRegularFilesAreRead) {
  const std::string real = dir + "/elsewhere";
  std::ofstream(real) << kGoodState;
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"link to a good file", [&](const std::string& p) { ASSERT_EQ(::symlink(real.c_str(), p.c_str()), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
      {"too large", [](const std::string& p) { std::ofstream(p) << kGoodState << std::string(kMaxStateFile, '\n'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make(path);
    EXPECT_EQ(in_child([&] { return !load_state(path); }), true);
  }
  // The good file itself, read where it is, is taken.
  auto good = load_state(real);
  ASSERT_TRUE(good && *good) << (good ? "" : good.error().text());
  EXPECT_EQ((*good)->used, 5u);
}

// Links planted at either name are replaced, never written through: what
// they point to is left as it was.
TEST_F(StateDir, PlantedLinksAreNotWrittenThrough) {
  for (const std::string& name : {std::string(kStateFileName), std::string(kStateFileName) + kNewSuffix}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
    ASSERT_TRUE(save_state(path, {"day 2026-12-16", 7}));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    auto back = load_state(path);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->used, 7u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + kNewSuffix)));
  }
}

// Started with the clock 40 days behind the count's period: the count is
// kept as it is, in memory and on disk, and said once per start; it only
// gives way once the clock has passed its period.
TEST_F(StateDir, LaterPeriodSurvivesStartsWithTheClockBehind) {
  testing::LogCapture log;
  asio::io_context io;
  auto now = std::chrono::system_clock::now();
  Settings s;
  s.budget = BudgetSetting{10'000, Period::day};
  s.state_dir = dir;
  s.clock = [&] { return now; };
  const std::string later = period_key(Period::day, now + 40 * 24h);
  write("peerexit data budget 1\nperiod " + later + "\nused 9000\n");
  for (std::uint64_t left : {1000u, 500u}) {
    auto h = Household::make(io.get_executor(), s, log.shared());
    ASSERT_TRUE(h);
    EXPECT_EQ(metrics::stats().snapshot().budget_left, left);
    (*h)->relayed(Direction::to_target, 500);
    (*h)->save();
    auto kept = load_state(path);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, (BudgetState{later, 10'000 - left + 500}));
  }
  std::size_t said = 0;
  for (const auto& line : log.lines()) said += line.find("later period than the clock shows") != std::string::npos;
  EXPECT_EQ(said, 2u);

  now += 41 * 24h;
  auto h = Household::make(io.get_executor(), s, log.shared());
  ASSERT_TRUE(h);
  EXPECT_TRUE((*h)->admit_stream());
  EXPECT_EQ(metrics::stats().snapshot().budget_left, 10'000u);
}

TEST_F(StateDir, UnwritablePlaceFails) {
  EXPECT_FALSE(save_state(dir + "/missing/" + kStateFileName, {"day 2026-12-16", 1}));
  write("x");
  EXPECT_FALSE(save_state(path + "/" + kStateFileName, {"day 2026-12-16", 1}));  // under a file
}

// The count of this period survives a restart of the hook; a damaged file
// is logged, kept aside and counting starts afresh.
TEST_F(StateDir, CountSurvivesARestart) {
  testing::LogCapture log;
  asio::io_context io;
  Settings s;
  s.budget = BudgetSetting{10'000, Period::day};
  s.state_dir = dir;
  {
    auto h = Household::make(io.get_executor(), s, log.shared());
    ASSERT_TRUE(h);
    (*h)->relayed(Direction::to_target, 3000);
    (*h)->relayed(Direction::from_target, 4000);
    EXPECT_EQ(metrics::stats().snapshot().budget_left, 3000u);
    EXPECT_TRUE((*h)->admit_stream());
    (*h)->relayed(Direction::from_target, 3000);
    EXPECT_FALSE((*h)->admit_stream());
    EXPECT_FALSE((*h)->admit_stream());
    // Going away writes the count.
  }
  {
    auto h = Household::make(io.get_executor(), s, log.shared());
    ASSERT_TRUE(h);
    EXPECT_FALSE((*h)->admit_stream());
    EXPECT_EQ(metrics::stats().snapshot().budget_left, 0u);
  }
  write("torn");
  {
    auto h = Household::make(io.get_executor(), s, log.shared());
    ASSERT_TRUE(h);
    EXPECT_TRUE((*h)->admit_stream());
    EXPECT_EQ(metrics::stats().snapshot().budget_left, 10'000u);
  }
  auto kept = load_state(path);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->used, 0u);
  std::ifstream aside(path + kDamagedSuffix);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "torn");

  std::size_t spent = 0, damaged = 0;
  for (const auto& line : log.lines()) {
    if (line.find("data budget spent") != std::string::npos) ++spent;
    if (line.find("data budget state file damaged, kept aside") != std::string::npos) ++damaged;
  }
  EXPECT_EQ(spent, 2u);  // once per run that found it spent, not per stream
  EXPECT_EQ(damaged, 1u);

  // Without a directory the hook says the count starts afresh.
  s.state_dir.clear();
  ASSERT_TRUE(Household::make(io.get_executor(), s, log.shared()));
  bool said = false;
  for (const auto& line : log.lines()) said = said || line.find("afresh at each start") != std::string::npos;
  EXPECT_TRUE(said);
}

}  // namespace
}  // namespace peerexit::limits
