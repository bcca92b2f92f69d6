#pragma once
// A logger writing into a temporary file, so tests can read back the exact
// JSON lines that the code under test wrote.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace peerexit::testing {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::Options opts;
    opts.prod = true;  // no caller or stack: lines compare as plain text
    opts.fd = fileno(file_);
    logger_ = log::Logger::New(opts).value();
  }
  ~LogCapture() { std::fclose(file_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  log::Logger& logger() { return *logger_; }
  std::shared_ptr<log::Logger> shared() { return logger_; }

  // Every line written so far, with the "ts" member removed so lines can
  // be compared whole: {"level":"info","msg":"running","connected":true}.
  std::vector<std::string> lines() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fileno(file_), buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
      auto ts = line.find(",\"ts\":\"");
      if (ts != std::string::npos) {
        auto end = line.find('"', ts + 7);
        line.erase(ts, end + 1 - ts);
      }
      out.push_back(line);
    }
    return out;
  }

 private:
  std::FILE* file_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace peerexit::testing
