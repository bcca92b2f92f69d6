/*
 * Runs Logger on real file descriptors and judges it by the bytes that arrive. Most tests give
 * make_logger a Capture, whose contents come back as lines or, through JsonReader, as a single
 * entry; the wall clock stands still at kWallTime, and a test may supply the steady clock to drive
 * sampling. Tests that check the time set a ScopedTz before they log, since the zone belongs to
 * the whole process. The concurrency test reads from a pipe instead, and the death test reads the
 * stderr of a child process.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.hpp"

namespace peerexit::log {
namespace {

using peerexit::testing::JsonReader;
using peerexit::testing::JsonValue;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// 2026-12-15 12:20:05.750 UTC.
const auto kWallTime = std::chrono::system_clock::time_point(1797337205s + 750ms);

// Sets TZ for one test and re-reads it; the previous value comes back after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied into a string at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is restored as unset and not as an empty string, as the C library treats the two
  // differently. The tzset afterwards makes it drop the test's zone.
  ~ScopedTz() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty when TZ wasn't set before the test.
  std::optional<std::string> old_;
};

// Log output into an anonymous in-memory file, read back as lines.
class Capture {
 public:
  // The descriptor is owned here and closed by the destructor, so the Capture must outlive the
  // logging. The tests declare it before the logger, which is then destroyed first.
  Capture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {}
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }

  std::vector<std::string> lines() const {
    std::string all;
    char buf[65536];
    off_t off = 0;
    // pread takes its own offset and doesn't move the file's position, so reading between log
    // calls doesn't change where the next entry lands.
    for (ssize_t n; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) all.append(buf, n);
    std::vector<std::string> out;
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = all.find('\n', start);
      if (end == std::string::npos) {
        // An entry without its line feed is marked, so that a comparison of whole lines fails
        // instead of passing unnoticed.
        out.push_back(all.substr(start) + "<no line feed>");
        break;
      }
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // Uses EXPECT because ASSERT works only in functions returning void. After a failure it returns
  // a null value, on which get finds nothing, so the calling test fails without crashing.
  JsonValue only_entry() const {
    const auto all = lines();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    auto v = JsonReader::parse(all.front());
    EXPECT_TRUE(v) << all.front();
    return v.value_or(JsonValue{});
  }

 private:
  int fd_;
};

// The mono clock is left empty unless a test needs to move it by hand; only the sampling test
// does.
std::shared_ptr<Logger> make_logger(const Capture& out, bool prod,
                                    std::function<std::chrono::steady_clock::time_point()> mono = {}) {
  auto logger = Logger::New({.prod = prod, .fd = out.fd(), .now = [] { return kWallTime; },
                             .mono = std::move(mono)});
  EXPECT_TRUE(logger) << logger.error().text();
  return *logger;
}

// Takes the result of get directly, null included. A missing member and one that isn't a string
// both come out as "<missing>", which makes a comparison fail with a readable text.
std::string str(const JsonValue* v) { return v && v->kind == JsonValue::Kind::string ? v->text : "<missing>"; }

TEST(Logger, ExactLineInProdMode) {
  ScopedTz tz("UTC0");
  Capture out;
  auto logger = make_logger(out, /*prod=*/true);
  logger->info("request done", {String("host", "a\"b<c>\n\xff"), Bool("connected", false),
                                Int("n", -42), String("", "")});
  logger->error("failed", {Bool("connected", true)});
  EXPECT_THAT(out.lines(),
              ElementsAre(R"({"level":"info","ts":"2026-12-15T12:20:05Z","msg":"request done",)"
                          R"("host":"a\"b\u003cc\u003e\n\ufffd","connected":false,"n":-42,"":""})",
                          R"({"level":"error","ts":"2026-12-15T12:20:05Z","msg":"failed","connected":true})"));
}

// The keys are the full list in the order written, so an extra member fails as much as a missing
// one. In prod mode there is neither a caller nor a stacktrace.
struct LayoutCase {
  const char* name;
  bool prod;
  int level;  // 0 info, 1 error
  std::vector<std::string> keys;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LoggerLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LoggerLayoutTest, KeysInOrder) {
  Capture out;
  auto logger = make_logger(out, GetParam().prod);
  if (GetParam().level == 0) {
    // The fields are given as b, then a, so sorting them by name would be noticed.
    logger->info("msg", {String("b", "1"), String("a", "2")});
  } else {
    logger->error("msg", {String("b", "1"), String("a", "2")});
  }
  EXPECT_THAT(out.only_entry().keys, ElementsAreArray(GetParam().keys));
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerLayoutTest,
    ::testing::Values(
        LayoutCase{"Info", false, 0, {"level", "ts", "caller", "msg", "b", "a"}},
        LayoutCase{"Error", false, 1, {"level", "ts", "caller", "msg", "b", "a", "stacktrace"}},
        LayoutCase{"InfoProd", true, 0, {"level", "ts", "msg", "b", "a"}},
        LayoutCase{"ErrorProd", true, 1, {"level", "ts", "msg", "b", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// In a POSIX TZ string the sign is reversed: "CET-1" is one hour east of UTC and is written as
// +01:00. "XYZ13" is 13 hours west, which takes 12:20:05 back to 23:20:05 on the day before.
struct TzCase {
  const char* name;
  const char* tz;
  const char* want;
};

void PrintTo(const TzCase& c, std::ostream* os) { *os << c.name; }

class LoggerTimestampTest : public ::testing::TestWithParam<TzCase> {};

TEST_P(LoggerTimestampTest, LocalTimeWithOffset) {
  ScopedTz tz(GetParam().tz);
  Capture out;
  auto logger = make_logger(out, true);
  logger->info("x");
  EXPECT_EQ(str(out.only_entry().get("ts")), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LoggerTimestampTest,
    ::testing::Values(TzCase{"Utc", "UTC0", "2026-12-15T12:20:05Z"},
                      TzCase{"East", "CET-1", "2026-12-15T13:20:05+01:00"},
                      TzCase{"West", "EST5", "2026-12-15T07:20:05-05:00"},
                      TzCase{"HalfHour", "IST-5:30", "2026-12-15T17:50:05+05:30"},
                      TzCase{"DayBefore", "XYZ13", "2026-12-14T23:20:05-13:00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Logger, CallerIsLastDirectoryFileAndLine) {
  Capture out;
  auto logger = make_logger(out, false);
  // Holds only while the log call stays on the very next line.
  const int line = __LINE__ + 1;
  logger->info("x");
  EXPECT_EQ(str(out.only_entry().get("caller")), "log/logger_test.cpp:" + std::to_string(line));
}

// Frames as written: pairs of "function" and "\tpath:line".
struct Frame {
  std::string function;
  std::string location;
};

// Takes the decoded stack, with real line feeds and tabs, splits it into lines and joins them in
// pairs.
std::vector<Frame> frames(const std::string& stack) {
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = stack.find('\n', start);
    // On the last line end is npos; the count is then larger than what is left, and substr stops
    // at the end of the string.
    lines.push_back(stack.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<Frame> out;
  // The bound i + 1 keeps a last line without a partner from being read past the end; the check
  // after the loop reports it.
  for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
    EXPECT_EQ(lines[i + 1].substr(0, 1), "\t") << stack;
    out.push_back({lines[i], lines[i + 1].substr(1)});
  }
  EXPECT_EQ(lines.size() % 2, 0u) << stack;
  return out;
}

// Set by the two helpers as they run and read by the test afterwards, so the expected line numbers
// follow the source when it is edited.
int g_inlined_line = 0;
int g_helper_line = 0;

// Inlined calls appear as frames of their own.
[[gnu::always_inline]] inline void log_error_inlined(Logger& logger) {
  // The call must stay on the line right after this one, here and in the next helper.
  g_inlined_line = __LINE__ + 1;
  logger.error("failed", {String("error", "boom")});
}

// Never inlined, so it has a machine frame of its own, while the function above has none and can
// be listed only from the debug information.
[[gnu::noinline]] void log_error_from_helper(Logger& logger) {
  g_helper_line = __LINE__ + 1;
  log_error_inlined(logger);
  asm volatile("");  // keeps the call from becoming a tail call
}

TEST(Logger, StacktraceStartsAtTheLoggingCallsFunction) {
#if !PEEREXIT_LOG_RESOLVES_SOURCE
  GTEST_SKIP() << "built without libdw: frames carry no function names or lines";
#endif
  Capture out;
  auto logger = make_logger(out, false);
  log_error_from_helper(*logger);
  const auto entry = out.only_entry();
  const auto stack = frames(str(entry.get("stacktrace")));
  // Stops the test before stack[0] to stack[2] are read from a shorter trace.
  ASSERT_GE(stack.size(), 3u);
  EXPECT_THAT(stack[0].function, HasSubstr("log_error_inlined"));
  EXPECT_THAT(stack[0].location, MatchesRegex(".*/tests/log/logger_test\\.cpp:" + std::to_string(g_inlined_line)));
  EXPECT_THAT(stack[1].function, HasSubstr("log_error_from_helper"));
  EXPECT_THAT(stack[1].location, MatchesRegex(".*/tests/log/logger_test\\.cpp:" + std::to_string(g_helper_line)));
  EXPECT_THAT(stack[2].function, HasSubstr("StacktraceStartsAtTheLoggingCallsFunction_Test::TestBody"));
  // The logger's own functions are on the call stack as well, and none of them may show up in the
  // trace.
  for (const auto& f : stack) {
    EXPECT_THAT(f.function, Not(HasSubstr("peerexit::log::Logger::")));
    EXPECT_THAT(f.function, Not(HasSubstr("capture_stacktrace")));
    EXPECT_THAT(f.location, MatchesRegex(".+:[0-9]+"));
  }
  // The thread's entry (the outermost frame) is left out.
  EXPECT_NE(stack.back().function, "_start");
}

TEST(Logger, ErrorValueWritesCauses) {
  Capture out;
  auto logger = make_logger(out, true);
  // Builds a tree of two levels: the outer error has the causes "a" and "b", and "b" has "b1". An
  // error without causes, like "a" or the plain field, is written without an errorCauses member.
  Error nested("b");
  nested.with_causes({Error("b1")});
  Error e("two failures");
  e.with_causes({Error("a"), nested});
  logger->info("m", {ErrorValue("error", e), ErrorValue("plain", Error("just text"))});
  EXPECT_THAT(out.lines(),
              ElementsAre(HasSubstr(R"("msg":"m","error":"two failures",)"
                                    R"("errorCauses":[{"error":"a"},{"error":"b","errorCauses":[{"error":"b1"}]}],)"
                                    R"("plain":"just text"})")));
}

// Counts written entries per message; the clock is moved by hand.
TEST(Logger, SamplingPerLevelAndMessage) {
  // Shared between the test and the lambda, so moving it here moves the logger's clock. It starts
  // at half a second, so windows tied to whole seconds would end at a different moment from one
  // that starts with the first entry.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point(500ms));
  Capture out;
  auto logger = make_logger(out, true, [now] { return *now; });
  std::vector<std::string> want;
  for (int i = 1; i <= 300; ++i) {
    logger->info("same", {Int("i", i)});
    // The first 100 entries of a window are written and then each hundredth one, so 102 of these
    // 300 arrive.
    if (i <= 100 || i == 200 || i == 300) want.push_back("info " + std::to_string(i));
  }
  // Other messages and other levels have counts of their own.
  logger->error("same", {Int("i", 1)});
  want.push_back("error 1");
  logger->info("other", {Int("i", 1)});
  want.push_back("info 1");
  // The window runs 1 s from its first entry, not to a whole second.
  *now += 999ms;
  // Comes 999 ms into the window as entry 301, so it is dropped and nothing is added to want.
  logger->info("same", {Int("i", 301)});
  *now += 1ms;
  // Exactly one second after the first entry a new window begins and counts from one again, so
  // this is written.
  logger->info("same", {Int("i", 1)});
  want.push_back("info 1");

  std::vector<std::string> got;
  for (const auto& line : out.lines()) {
    auto v = JsonReader::parse(line);
    ASSERT_TRUE(v) << line;
    const JsonValue* i = v->get("i");
    got.push_back(str(v->get("level")) + " " + (i ? i->text : "?"));
  }
  EXPECT_EQ(got, want);
}

TEST(Logger, ConcurrentEntriesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string collected;
  // Must run while the writers do: they send about 8 MB, far more than a pipe holds, and would
  // otherwise block forever. Only this thread touches collected until it is joined.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) collected.append(buf, n);
  });
  constexpr int kThreads = 4;
  constexpr int kEntries = 100;  // per thread and message: all under the sampling limit
  {
    // The logger lives in this block only, so it is gone before the write end is closed below. The
    // close is what gives the reader its end of file and lets it finish.
    auto logger = Logger::New({.prod = true, .fd = fds[1]});
    ASSERT_TRUE(logger);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // The number t is captured by value, since the loop changes it while the thread runs.
      writers.emplace_back([&, t] {
        // Larger than PIPE_BUF, so the system alone would not keep it whole.
        const std::string payload(20000, static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) (*logger)->info("writer " + std::to_string(t), {String("p", payload)});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  int count = 0;
  for (std::size_t start = 0; start < collected.size(); ++count) {
    const std::size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    auto v = JsonReader::parse(std::string_view(collected).substr(start, end - start));
    ASSERT_TRUE(v) << "entry " << count << " is not one whole object";
    // Works out the payload letter from the message: "writer 2" gives '2' - '0' + 'a' = 'c', the
    // letter thread 2 fills its payload with. Only the last digit is used, so this holds for up to
    // ten threads.
    const char mark = str(v->get("msg")).back() - '0' + 'a';
    EXPECT_EQ(str(v->get("p")), std::string(20000, mark));
    start = end + 1;
  }
  // All 400 entries must be there; a lost one would otherwise go unnoticed, as the loop only
  // checks those that arrived.
  EXPECT_EQ(count, kThreads * kEntries);
}

// Prints a text with "ran" in it, as the at-exit handler below does, so the death test can detect
// either kind of cleanup by that one word.
struct Noisy {
  ~Noisy() { std::fputs("destructor ran\n", stderr); }
};

// Runs in the child process of the death test, so its at-exit handler is never registered in the
// test program itself.
void fatal_with_pending_cleanup() {
  std::atexit([] { std::fputs("at-exit handler ran\n", stderr); });
  Noisy noisy;
  auto logger = Logger::New({});
  (*logger)->fatal("cannot go on", {String("error", "boom")});
}

TEST(LoggerDeathTest, FatalWritesThenExitsWithStatusOneWithoutCleanup) {
  // MatchesRegex must match the whole of stderr, so the fatal entry has to be the only output.
  EXPECT_EXIT(fatal_with_pending_cleanup(), ::testing::ExitedWithCode(1),
              ::testing::AllOf(MatchesRegex(R"(\{"level":"fatal","ts":"[^"]+","caller":"log/logger_test\.cpp:[0-9]+",)"
                                            R"("msg":"cannot go on","error":"boom","stacktrace":"[^"]+"\})" "\n"),
                               Not(HasSubstr("ran"))));
}

TEST(Logger, NewFailsOnUnusableOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  const int closed = fds[1];
  // Three ways to be unusable: a number that is never a descriptor, one that has been closed, and
  // the read end of a pipe, which is open but can't be written to. The closed number stays free
  // only as long as nothing opens a descriptor in between.
  for (int fd : {-1, closed, fds[0]}) {
    auto logger = Logger::New({.fd = fd});
    ASSERT_FALSE(logger) << "fd " << fd;
    EXPECT_THAT(logger.error().text(), HasSubstr("fd " + std::to_string(fd)));
  }
  ::close(fds[0]);
}

}  // namespace
}  // namespace peerexit::log
