#pragma once
// Structured JSON logger: one object per line on a file descriptor
// (standard error by default), sampled per level and message, safe to share
// between threads. Entries are written whole with a single write(2).
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "util/result.hpp"

namespace peerexit::log {

// Where a logging call is. std::source_location where the standard library
// has it; clang 14 with libstdc++ 12 (our fuzzing build) lacks it, so there
// the compiler builtins stand in.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    SourceLocation loc;
    loc.file_ = file;
    loc.line_ = line;
    return loc;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// One key/value pair of an entry. Build with String, Bool, Int or
// ErrorValue; written in the order given to the logging call.
class Field {
 public:
  const std::string& key() const { return key_; }
  // Appends `"key":value` (plus the Causes/Verbose members of an
  // error-valued field) to a JSON object under construction.
  void append_to(std::string& out) const;

 private:
  friend Field String(std::string key, std::string value);
  friend Field Bool(std::string key, bool value);
  friend Field Int(std::string key, std::int64_t value);
  friend Field ErrorValue(std::string key, const peerexit::Error& e);

  using Value = std::variant<std::string, bool, std::int64_t, peerexit::Error>;
  Field(std::string key, Value value) : key_(std::move(key)), value_(std::move(value)) {}

  std::string key_;
  Value value_;
};

Field String(std::string key, std::string value);
Field Bool(std::string key, bool value);
Field Int(std::string key, std::int64_t value);
// The error's text under `key`; "<key>Causes" (an array of {"error": text})
// when the error has causes; "<key>Verbose" when its detailed form differs
// from its text.
Field ErrorValue(std::string key, const peerexit::Error& e);

struct Options {
  bool prod = false;  // no "caller", no "stacktrace"
  int fd = 2;
  // Clocks, injectable for tests: wall time for "ts", monotonic time for
  // the sampling windows. Empty means the system clocks.
  std::function<std::chrono::system_clock::time_point()> now = nullptr;
  std::function<std::chrono::steady_clock::time_point()> mono = nullptr;
};

class Logger {
 public:
  static Result<std::shared_ptr<Logger>> New(Options opts);

  void info(std::string_view msg, std::initializer_list<Field> fields = {},
            SourceLocation loc = SourceLocation::current());
  void error(std::string_view msg, std::initializer_list<Field> fields = {},
             SourceLocation loc = SourceLocation::current());
  // Writes the entry, then ends the process with status 1 at once: no
  // destructors, no at-exit handlers.
  [[noreturn]] void fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                          SourceLocation loc = SourceLocation::current());
  // The same, ending the process with `status` instead.
  [[noreturn]] void fatal_status(int status, std::string_view msg, std::initializer_list<Field> fields = {},
                                 SourceLocation loc = SourceLocation::current());
  // Entries are never buffered; this only asks the system to flush the
  // output. Its outcome does not matter to callers.
  void sync();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  enum class Level { info, error, fatal };
  explicit Logger(Options opts);

  [[noreturn]] void end(int status, std::string_view msg, std::initializer_list<Field> fields,
                         const SourceLocation& loc, const void* return_address);
  bool sample(Level level, std::string_view msg);
  void write(Level level, std::string_view msg, std::initializer_list<Field> fields,
             const SourceLocation& loc, const void* return_address);

  struct Window {
    std::chrono::steady_clock::time_point ends;
    std::uint64_t count = 0;
  };

  Options opts_;
  std::mutex sampling_mu_;
  std::unordered_map<std::string, Window> windows_;  // key: level byte + message
  std::mutex write_mu_;
};

}  // namespace peerexit::log
