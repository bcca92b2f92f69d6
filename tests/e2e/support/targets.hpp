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

struct ssl_st;

namespace peerexit::e2e {

// One accepted connection, as a handler sees it.
class TargetConn {
 public:
  explicit TargetConn(int fd) : fd_(fd) {}
  // From here on reads and writes go through `ssl` (an accepted TLS session).
  void use_tls(ssl_st* ssl) { ssl_ = ssl; }
  // Reads up to and including the first blank line; what was read past it
  // stays buffered. nullopt when the peer ended first.
  std::optional<std::string> read_head();
  // Writes all of `bytes`; false on failure.
  bool write(std::string_view bytes);
  // Echoes everything back until the peer ends or fails; the byte count.
  std::size_t echo();
  // Reads until the peer ends or fails (or nothing comes for `idle_ms`).
  std::string read_all(int idle_ms);
  int fd() const { return fd_; }

 private:
  long recv_some(char* buf, std::size_t n);
  long send_some(const char* buf, std::size_t n);

  int fd_;
  ssl_st* ssl_ = nullptr;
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
  std::string host_port() const;
  // How many connections were accepted so far.
  int accepted() const { return accepted_; }
  // Blocks until `n` handlers have returned (bounded by `limit_ms`).
  bool wait_handled(int n, int limit_ms = 30000);

 private:
  void accept_loop();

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
Target::Handler answer_once(std::string answer, std::string* head, std::mutex* mu);

// A test CA and a certificate for the address `ip` signed by it, made with the
// openssl command in a fresh directory under /tmp (removed on destruction).
struct TestCerts {
  explicit TestCerts(const std::string& ip);
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;
  bool ok = false;
  std::string dir, ca, cert, key;
};

// Runs `inner` over TLS with `cert` and `key` (PEM files); a failed
// handshake ends the connection.
Target::Handler over_tls(std::string cert, std::string key, Target::Handler inner);

}  // namespace peerexit::e2e
