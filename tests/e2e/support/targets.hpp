#pragma once
// Loopback targets for the proxying tests: a TCP listener on a chosen
// loopback address whose every accepted connection runs a handler on a
// thread of its own, with small blocking helpers for the handlers.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace peerexit::e2e {

// One accepted connection, as a handler sees it.
class TargetConn {
 public:
  explicit TargetConn(int fd) : fd_(fd) {}
  // Reads up to and including the first blank line; what was read past it
  // stays buffered. nullopt when the peer ended first.
  std::optional<std::string> readHead();
  // Writes all of `bytes`; false on failure.
  bool write(std::string_view bytes);
  // Echoes everything back until the peer ends or fails; the byte count.
  std::size_t echo();
  // Reads until the peer ends or fails (or nothing comes for `idleMs`).
  std::string readAll(int idleMs);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffered_;
};

class Target {
 public:
  using Handler = std::function<void(TargetConn&)>;
  // Listens on `ip` ("127.0.0.1", "127.0.0.7", "::1") and `port` (0: any).
  Target(std::string ip, int port, Handler handler);
  ~Target();  // stops accepting, closes every connection, joins
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // "127.0.0.1:8080" or "[::1]:443".
  std::string hostPort() const;
  // How many connections were accepted so far.
  int accepted() const { return accepted_; }
  // Blocks until `n` handlers have returned (bounded by `limitMs`).
  bool waitHandled(int n, int limitMs = 30000);

 private:
  void acceptLoop();

  std::string ip_;
  int listen_fd_ = -1;
  int port_ = 0;
  Handler handler_;
  std::atomic<int> accepted_{0};
  std::atomic<int> handled_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A handler that reads the request head, keeps it in `*head` (guarded by
// `mu`), writes `answer` and closes.
Target::Handler answerOnce(std::string answer, std::string* head, std::mutex* mu);

}  // namespace peerexit::e2e
