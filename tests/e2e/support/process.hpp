#pragma once
// A child process with its standard input, output and error on pipes. Output
// is collected line by line on background threads, so tests can wait for a
// line with a bound and read everything written so far.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace peerexit::e2e {

using namespace std::chrono_literals;

class Process {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash). The child dies
  // with the test process (PR_SET_PDEATHSIG), whatever happens to the test.
  // It inherits this process's environment, changed by `env`: "NAME=value"
  // sets a variable, a bare "NAME" removes it.
  explicit Process(std::vector<std::string> argv, const std::vector<std::string>& env = {});
  ~Process();  // SIGKILL if still running, then reaps
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line to the child's stdin (a line feed is added).
  void write_line(const std::string& line);
  void close_stdin();

  // Lines are numbered from 0 in the order written, per stream.
  enum class Stream { out = 0, err = 1 };
  std::vector<std::string> lines(Stream s) const;

  // The first line at index >= from that satisfies `match`; its index in
  // *at when given. nullopt when the stream ended or `limit` passed first:
  // the bound only keeps a broken test from hanging.
  std::optional<std::string> wait_line(Stream s, const std::function<bool(const std::string&)>& match,
                                      std::size_t from = 0, std::chrono::milliseconds limit = 30s,
                                      std::size_t* at = nullptr);

  void signal(int sig);
  // Exit status, or 128 + signal number when a signal ended it; nullopt
  // if it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 30s);

 private:
  void collect(int fd, Stream s);

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_[2];
  bool ended_[2] = {false, false};
  std::thread readers_[2];
};

}  // namespace peerexit::e2e
