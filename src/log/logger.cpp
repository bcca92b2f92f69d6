/*
 * Turns logging calls into one-line JSON objects on a file descriptor. An info or error call first
 * asks sample, which counts entries per level and message, and only an entry let through is built
 * by write. The fatal calls go through end, which exits the process whether or not the entry was
 * written. Sampling and output have a mutex each and the two are not held together, so a slow
 * output does not hold up the sampling decision. Loggers come from New, which fills in the clocks
 * that sample and write call without a check.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "log/stacktrace.hpp"
#include "util/json.hpp"

namespace peerexit::log {
namespace {

constexpr std::uint64_t kSampleFirst = 100;
constexpr std::uint64_t kSampleThereafter = 100;
constexpr auto kSampleTick = std::chrono::seconds(1);
// Past this many counts, ended windows are swept so that varied messages
// cannot grow the table without bound.
constexpr std::size_t kSweepAbove = 1024;

// The names stand in the order of Logger::Level, whose value is the index. There is no range
// check, so a new level needs its name here at the same position.
const char* level_name(int level) {
  static constexpr const char* kNames[] = {"info", "error", "fatal"};
  return kNames[level];
}

// RFC 3339 in local time with whole seconds: "2026-12-15T13:20:05+01:00",
// or a trailing "Z" when the offset is zero.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point tp) {
  // floor rounds down before 1970 too: half a second before the epoch gives -1, where a plain cast
  // would give 0.
  const auto secs = std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is split off first, as dividing a negative offset would put a minus into both
  // numbers. For -12600 seconds: '-', 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, so "-03:30".
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

// "dir/file.cpp:42": the last directory and the file name of the source.
void append_caller(std::string& out, const SourceLocation& loc) {
  std::string_view path = loc.file_name();
  // "/src/log/logger.cpp" becomes "log/logger.cpp"; a path with a single slash stays whole. The
  // test last > 0 keeps last - 1 from wrapping round to npos, which would search the whole path
  // again.
  if (auto last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    if (auto prev = path.rfind('/', last - 1); prev != std::string_view::npos) {
      path.remove_prefix(prev + 1);
    }
  }
  std::string caller(path);
  caller.push_back(':');
  caller += std::to_string(loc.line());
  append_json_string(out, caller);
}

// The detailed form of an error, where it differs from the text. Our errors
// carry none yet; this is where one would be produced.
std::optional<std::string> verbose_form(const peerexit::Error&) { return std::nullopt; }

// Calls itself for causes, so a cause with causes of its own nests:
// "error":"a","errorCauses":[{"error":"b","errorCauses":[{"error":"c"}]}]. The caller supplies the
// braces around the members written here.
void append_error(std::string& out, std::string_view key, const peerexit::Error& e) {
  append_json_string(out, key);
  out.push_back(':');
  append_json_string(out, e.text());
  if (!e.causes().empty()) {
    out.push_back(',');
    append_json_string(out, std::string(key) + "Causes");
    out += ":[";
    bool first = true;
    for (const auto& cause : e.causes()) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('{');
      append_error(out, "error", cause);
      out.push_back('}');
    }
    out.push_back(']');
  } else if (auto verbose = verbose_form(e); verbose && *verbose != e.text()) {
    out.push_back(',');
    append_json_string(out, std::string(key) + "Verbose");
    out.push_back(':');
    append_json_string(out, *verbose);
  }
}

// One write(2) for the whole entry where the system allows; the rest of a
// short write follows under the same lock, so lines never interleave.
void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      // Interrupted before anything was written: try again from the same place.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log output
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void Field::append_to(std::string& out) const {
  // Errors are taken before the key is written, because append_error writes the key itself and may
  // add a second member.
  if (const auto* e = std::get_if<peerexit::Error>(&value_)) {
    append_error(out, key_, *e);
    return;
  }
  append_json_string(out, key_);
  out.push_back(':');
  if (const auto* s = std::get_if<std::string>(&value_)) {
    append_json_string(out, *s);
  } else if (const auto* b = std::get_if<bool>(&value_)) {
    out += *b ? "true" : "false";
  } else {
    // The one alternative left is the integer. A type added to Value needs its own branch above,
    // or std::get throws here.
    out += std::to_string(std::get<std::int64_t>(value_));
  }
}

Field String(std::string key, std::string value) { return Field(std::move(key), std::move(value)); }
Field Bool(std::string key, bool value) { return Field(std::move(key), value); }
Field Int(std::string key, std::int64_t value) { return Field(std::move(key), value); }
Field ErrorValue(std::string key, const peerexit::Error& e) { return Field(std::move(key), e); }

Result<std::shared_ptr<Logger>> Logger::New(Options opts) {
  const int flags = ::fcntl(opts.fd, F_GETFL);
  if (flags < 0) {
    return fail("log output fd " + std::to_string(opts.fd) + ": " + std::strerror(errno));
  }
  // The access mode is a small number under a mask, not a flag: O_RDONLY is 0 on Linux, so testing
  // it as a bit would never match.
  if ((flags & O_ACCMODE) == O_RDONLY) {
    return fail("log output fd " + std::to_string(opts.fd) + ": not open for writing");
  }
  // Calling an empty std::function throws, so both clocks are set before the logger exists.
  if (!opts.now) opts.now = [] { return std::chrono::system_clock::now(); };
  if (!opts.mono) opts.mono = [] { return std::chrono::steady_clock::now(); };
  // Read the local zone (TZ or /etc/localtime) now rather than on the first
  // entry; localtime_r alone may keep a zone read earlier.
  ::tzset();
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Logger>(new Logger(std::move(opts)));
}

Logger::Logger(Options opts) : opts_(std::move(opts)) {}

// Kept out of line, like the three below, so that the return address is the place in the caller.
// Inlined, it would belong to the caller's own caller, and the stack trace would start too far
// out.
[[gnu::noinline]] void Logger::info(std::string_view msg, std::initializer_list<Field> fields,
                                    SourceLocation loc) {
  if (sample(Level::info, msg)) write(Level::info, msg, fields, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::error(std::string_view msg, std::initializer_list<Field> fields,
                                     SourceLocation loc) {
  if (sample(Level::error, msg)) write(Level::error, msg, fields, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::fatal(std::string_view msg, std::initializer_list<Field> fields,
                                     SourceLocation loc) {
  end(1, msg, fields, loc, __builtin_return_address(0));
}

[[gnu::noinline]] void Logger::fatal_status(int status, std::string_view msg, std::initializer_list<Field> fields,
                                            SourceLocation loc) {
  end(status, msg, fields, loc, __builtin_return_address(0));
}

void Logger::end(int status, std::string_view msg, std::initializer_list<Field> fields, const SourceLocation& loc,
                 const void* return_address) {
  // A sampled-out fatal entry still ends the process.
  if (sample(Level::fatal, msg)) write(Level::fatal, msg, fields, loc, return_address);
  // Both calls above have let go of their locks by now; sync takes write_mu_ again, which a
  // std::mutex does not allow while the same thread holds it.
  sync();
  std::_Exit(status);
}

void Logger::sync() {
  // Waits for a line that another thread is still writing.
  std::lock_guard lock(write_mu_);
  ::fsync(opts_.fd);
}

bool Logger::sample(Level level, std::string_view msg) {
  const auto now = opts_.mono();
  std::string key;
  key.reserve(msg.size() + 1);
  // The level goes in front as a single byte, so the same text logged as info and as error is
  // counted apart.
  key.push_back(static_cast<char>(level));
  key.append(msg);

  std::lock_guard lock(sampling_mu_);
  if (windows_.size() > kSweepAbove) {
    // Dropping an ended window loses nothing, as its count would restart at the next use anyway.
    // Windows still running stay, even above the limit.
    std::erase_if(windows_, [&](const auto& kv) { return now >= kv.second.ends; });
  }
  Window& w = windows_[std::move(key)];
  // A count of 0 marks an entry that operator[] has just made, whose end time is not set yet. A
  // window runs from its first entry, not from a full second of the clock.
  if (w.count == 0 || now >= w.ends) {
    w.ends = now + kSampleTick;
    w.count = 0;
  }
  const std::uint64_t n = ++w.count;
  // Entries 1 to 100 of a window pass, 101 to 199 are dropped, and 200 passes since (200 - 100) %
  // 100 is 0; then 300, 400 and so on.
  return n <= kSampleFirst || (n - kSampleFirst) % kSampleThereafter == 0;
}

void Logger::write(Level level, std::string_view msg, std::initializer_list<Field> fields,
                   const SourceLocation& loc, const void* return_address) {
  // The whole line is put together before the lock is taken, so threads wait only for each other's
  // output, not for formatting or for the stack trace.
  std::string line;
  line.reserve(256);
  line += "{\"level\":\"";
  line += level_name(static_cast<int>(level));
  line += "\",\"ts\":\"";
  append_timestamp(line, opts_.now());
  line += '"';
  if (!opts_.prod) {
    line += ",\"caller\":";
    append_caller(line, loc);
  }
  line += ",\"msg\":";
  append_json_string(line, msg);
  for (const Field& f : fields) {
    line.push_back(',');
    f.append_to(line);
  }
  if (!opts_.prod && level != Level::info) {
    line += ",\"stacktrace\":";
    append_json_string(line, capture_stacktrace(return_address));
  }
  // The newline belongs to the same buffer, so that entry and line end go out together.
  line += "}\n";

  std::lock_guard lock(write_mu_);
  write_all(opts_.fd, line);
}

}  // namespace peerexit::log
