/*
 * Accepts TCP connections on a local address and runs a handler for each on its own thread, over
 * plain sockets or TLS. An acceptor thread records every descriptor and starts the handler thread,
 * which works through a connection object that buffers bytes read past a request head. Descriptors
 * stay open until the target is destroyed, after the handlers have been joined. Test certificates
 * for the TLS wrapper come from the openssl command.
 */
#include "support/targets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

namespace peerexit::e2e {

// Both paths return a positive byte count, or zero or less at the end or on failure, so callers
// need a single test.
long TargetConn::recv_some(char* buf, std::size_t n) {
  if (ssl_ == nullptr) return ::recv(fd_, buf, n, 0);
  return SSL_read(ssl_, buf, static_cast<int>(n));
}

long TargetConn::send_some(const char* buf, std::size_t n) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
  // could end the whole test process.
  if (ssl_ == nullptr) return ::send(fd_, buf, n, MSG_NOSIGNAL);
  return SSL_write(ssl_, buf, static_cast<int>(n));
}

std::optional<std::string> TargetConn::read_head() {
  char buf[4096];
  for (;;) {
    // The buffer is searched before reading, because an earlier read may already have brought in
    // the next head. From "GET /\r\n\r\nabc" the head is returned and "abc" stays.
    if (auto end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      return head;
    }
    long n = recv_some(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

bool TargetConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send_some(bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t TargetConn::echo() {
  std::size_t total = 0;
  // Bytes read along with a head are echoed first, which keeps the stream in order and the count
  // complete.
  if (!buffered_.empty()) {
    total += buffered_.size();
    if (!write(buffered_)) return total;
    buffered_.clear();
  }
  std::vector<char> buf(1 << 16);
  for (;;) {
    long n = recv_some(buf.data(), buf.size());
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
    if (!write({buf.data(), static_cast<std::size_t>(n)})) return total;
  }
}

std::string TargetConn::read_all(int idle_ms) {
  std::string out = std::move(buffered_);
  buffered_.clear();
  char buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // TLS may hold decrypted bytes that poll cannot see on the socket, so those are read without
    // waiting.
    if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&p, 1, idle_ms) <= 0) return out;
    long n = recv_some(buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Each early return leaves the port at 0, which makes ok() false, and starts no acceptor thread.
Target::Target(std::string ip, int port, Handler handler) : ip_(std::move(ip)), handler_(std::move(handler)) {
  const bool v6 = ip_.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, ip_.c_str(), &sa->sin6_addr) != 1) return;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip_.c_str(), &sa->sin_addr) != 1) return;
    len = sizeof *sa;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0) return;
  // With port 0 the kernel picks a free one at bind, so the real number is read back here.
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

void Target::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short timeout lets the loop notice the stop flag within about 50 ms when no connection
    // comes.
    int r = ::poll(&p, 1, 50);
    if (stopping_) return;
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    conns_.push_back(fd);
    threads_.emplace_back([this, fd] {
      TargetConn conn(fd);
      handler_(conn);
      // Closing ends the connection for the agent; the descriptor itself
      // is released by the destructor, so no number is reused meanwhile.
      ::shutdown(fd, SHUT_RDWR);
      // Counted after the shutdown, so wait_handled() returns only when those connections have
      // been ended as well.
      ++handled_;
    });
  }
}

bool Target::wait_handled(int n, int limit_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (handled_ < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Target::host_port() const {
  const bool v6 = ip_.find(':') != std::string::npos;
  return (v6 ? "[" + ip_ + "]" : ip_) + ":" + std::to_string(port_);
}

// The acceptor is joined first, so the connection and thread lists can no longer grow. Shutting
// the sockets down then wakes handlers blocked on them, and descriptors are closed only after
// every handler thread has finished.
Target::~Target() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : conns_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Target::Handler answer_once(std::string answer, std::string* head, std::mutex* mu) {
  // The handler keeps both pointers, so the string and the mutex must outlive the target.
  return [answer = std::move(answer), head, mu](TargetConn& c) {
    auto h = c.read_head();
    {
      // The head is stored before the answer goes out, so a client that has the answer can rely on
      // it. A connection that ends early stores an empty string.
      std::lock_guard lock(*mu);
      *head = h.value_or("");
    }
    if (h) c.write(answer);
  };
}

TestCerts::TestCerts(const std::string& ip) {
  char tmpl[] = "/tmp/peerexit-certs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir = tmpl;
  ca = dir + "/ca.pem";
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd " + dir + " && printf 'subjectAltName=IP:" + ip + "\\n' > san.ext" +
      " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=peerexit-test-ca" +
      " && openssl req" + ec + " -keyout key.pem -out cert.csr -subj /CN=" + ip +
      " && openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext" +
      " -out cert.pem) >/dev/null 2>&1";
  ok = std::system(("(" + script).c_str()) == 0;
}

TestCerts::~TestCerts() {
  std::error_code ignored;
  // An empty name means no directory was created, so there is nothing to remove.
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

Target::Handler over_tls(std::string cert, std::string key, Target::Handler inner) {
  return [cert = std::move(cert), key = std::move(key), inner = std::move(inner)](TargetConn& c) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return;
    SSL* ssl = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 && (ssl = SSL_new(ctx)) != nullptr &&
        SSL_set_fd(ssl, c.fd()) == 1 && SSL_accept(ssl) == 1) {
      // The switch to TLS comes after the handshake, so the inner handler sees only decrypted
      // data.
      c.use_tls(ssl);
      inner(c);
      // Sends the TLS close alert while the socket is still open; the target shuts the socket down
      // after this handler returns.
      SSL_shutdown(ssl);
    }
    // Also reached when no session was created, since SSL_free accepts null.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
}

}  // namespace peerexit::e2e
