// Stack traces an operator can read: our frames only (no Asio templates,
// no library code), short names, file:line, and never more than 2 KiB as
// written, however deep the stack.
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/logger.hpp"
#include "util/asio.hpp"

namespace peerexit::log {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The "stacktrace" member as written, escapes included.
std::string written_trace(int fd) {
  std::string all;
  char buf[65536];
  off_t off = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) all.append(buf, static_cast<std::size_t>(n));
  const std::string key = "\"stacktrace\":\"";
  const auto at = all.find(key);
  if (at == std::string::npos) return "<no stacktrace>";
  // Relies on the stacktrace being the last member, so that the last quote and brace of the output
  // are its end. Nothing is decoded, because the size limit counts the escapes too.
  return all.substr(at + key.size(), all.rfind("\"}") - at - key.size());
}

std::vector<std::string> frame_lines(const std::string& written) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    // The text is still escaped, so a line break is the two characters backslash and n, and the
    // next line starts two further on.
    const auto end = written.find("\\n", start);
    out.push_back(written.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

// Owns the descriptor, so it must outlive the loggers it hands out. They are made with prod off
// because prod mode writes no stacktrace.
struct Sink {
  Sink() : fd(::memfd_create("log", MFD_CLOEXEC)) {}
  ~Sink() { ::close(fd); }
  std::shared_ptr<Logger> logger() const { return *Logger::New({.prod = false, .fd = fd}); }
  int fd;
};

// The logger is taken by value, so the coroutine holds its own reference however long it is
// suspended.
awaitable<void> fail_in_coroutine(std::shared_ptr<Logger> logger) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  error_code ec;
  // Suspends here, so the error is logged after io.run() has resumed the coroutine, with Asio's
  // own frames beneath it on the stack. The redirect puts a timer error into ec instead of
  // throwing it.
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  logger->error("failed to do a round trip", {String("error", "boom")});
}

TEST(Stacktrace, CoroutineEntryShowsOurFramesOnly) {
  Sink sink;
  asio::io_context io;
  asio::co_spawn(io, fail_in_coroutine(sink.logger()), asio::detached);
  // Returns once the coroutine has finished, so the entry is complete when it is read.
  io.run();
  const std::string written = written_trace(sink.fd);
  EXPECT_LE(written.size(), 2048u);
  const auto lines = frame_lines(written);
  ASSERT_GE(lines.size(), 2u) << written;
  EXPECT_THAT(lines[0], HasSubstr("fail_in_coroutine"));
  EXPECT_THAT(lines[1], MatchesRegex(R"(\\t.*tests/log/stacktrace_test\.cpp:[0-9]+)"));
  // Function names are on even lines and locations on odd ones. The pattern for a location starts
  // with a backslash and a t because the tab is still escaped.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i % 2 == 0) {
      // Names without parameter lists, clones or template noise of Asio.
      EXPECT_THAT(lines[i], AllOf(Not(HasSubstr("boost::")), Not(HasSubstr("std::")), Not(HasSubstr("[clone")),
                                  Not(HasSubstr("(peerexit"))));
    } else {
      EXPECT_THAT(lines[i], AllOf(Not(HasSubstr("/usr/include")), MatchesRegex(R"(\\t.+:[0-9]+)")));
    }
  }
}

// Each level must leave a frame of its own, so the function is never inlined and still has work to
// do after the inner call.
[[gnu::noinline]] int recurse(Logger& logger, int depth) {
  if (depth == 0) {
    logger.error("deep", {});
    return 0;
  }
  const int r = recurse(logger, depth - 1);
  asm volatile("");  // keeps the call from becoming a tail call
  return r + 1;
}

TEST(Stacktrace, DeepStackIsCutAtTwoKiB) {
  Sink sink;
  // Depth 60 down to 0 makes 61 calls, whose names and paths need more than 2048 bytes. The
  // temporary logger lives until this statement ends.
  recurse(*sink.logger(), 60);
  const std::string written = written_trace(sink.fd);
  EXPECT_LE(written.size(), 2048u);
  // The lower bound catches a trace that is cut far too early, which the upper bound alone would
  // let pass.
  EXPECT_GE(written.size(), 1024u) << "frames up to the budget";
  EXPECT_THAT(written, HasSubstr("recurse"));
  // The closing mark is part of the measured text, so it has to fit within the 2048 bytes as well.
  EXPECT_TRUE(written.ends_with("\\n...")) << written;
}

}  // namespace
}  // namespace peerexit::log
