/*
 * Sends data through an in-process relay with blocking sockets and threads, to get a baseline time
 * for tunnels. relay_tunnels starts a Relay and one client thread per connection; each client
 * pushes its share through the relay to the echoing target and counts what returns. The relay's
 * port doubles as its status, with 0 meaning that it could not listen. dial and write_all are the
 * socket primitives for the clients and the relay, while base64 and random_loopback stand apart
 * from that path.
 */
#include "bench_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace peerexit::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Copies fd `from` to fd `to` until EOF or failure, then half-closes `to`.
void pump(int from, int to) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = ::recv(from, buf.data(), buf.size(), 0);
    // A receive timeout counts as a failure here too, and the half-close below then passes the end
    // on to the other side.
    if (n <= 0 || !write_all(to, buf.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

// Accepts `count` connections on 127.0.0.1 and copies each to and from
// the target, a thread per direction.
class Relay {
 public:
  Relay(const std::string& target_ip, int target_port, int count) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so the kernel picks one and getsockname reads it back.
    // The backlog equals count, so the clients can connect at the same moment.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, count) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // One thread per expected connection, each accepting once. The address is captured by value
    // because the threads outlive the constructor's reference parameter.
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, target_ip, target_port] { serve_one(target_ip, target_port); });
  }
  // Shutting the listener down wakes threads still blocked in accept; without that, join would
  // wait forever for a client that did not come.
  ~Relay() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  void serve_one(const std::string& ip, int target_port) {
    int in = ::accept(listen_, nullptr, nullptr);
    if (in < 0) return;
    int out = dial(ip, target_port);
    if (out >= 0) {
      // This thread copies one direction and a helper the other. Both must be finished before the
      // descriptors are closed, since a closed number could be reused while a pump still works on
      // it.
      std::thread back(pump, out, in);
      pump(in, out);
      back.join();
      ::close(out);
    }
    ::close(in);
  }

  int listen_ = -1;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

// Sends `bytes` through fd while reading as many back; false when the
// bytes did not all return.
bool echo_through(int fd, long bytes) {
  std::vector<char> chunk(1 << 16);
  std::mt19937 rng(1);
  for (auto& c : chunk) c = static_cast<char>(rng());
  // Writing needs its own thread: if one thread wrote everything before reading, the echo would
  // fill the socket buffers and both sides would block.
  std::thread writer([&] {
    for (long left = bytes; left > 0;) {
      // The last piece may be short: 100000 bytes go out as 65536 and then 34464.
      auto n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
      if (!write_all(fd, chunk.data(), n)) break;
      left -= static_cast<long>(n);
    }
  });
  std::vector<char> buf(1 << 16);
  long got = 0;
  while (got < bytes) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += n;
  }
  writer.join();
  // Compares the number of bytes, not their content.
  return got == bytes;
}

}  // namespace

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    // For "Ma", the first byte 77 gives 77 >> 2 = 19, 'T', with 2 bits left over. The second makes
    // 10 bits, which give 22, 'W', and leave 4. Old high bits in acc do no harm, as the mask keeps
    // six.
    bits += 8;
    while (bits >= 6) out += kDigits[(acc >> (bits -= 6)) & 63];
  }
  // Leftover bits are filled up with zeros on the right: the 4 bits 0001 of "Ma" become 000100,
  // 'E', and padding makes it "TWE=".
  if (bits > 0) out += kDigits[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string random_loopback() {
  std::random_device rd;
  return "127.0." + std::to_string(1 + rd() % 250) + "." + std::to_string(2 + rd() % 249);
}

int dial(const std::string& ip, int port, int limit_seconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // Set before connect, because on Linux the send timeout also limits the connect call.
  timeval tv{limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the process.
    auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<double> relay_tunnels(const std::string& ip, int port, long bytes, int count) {
  Relay relay(ip, port, count);
  if (relay.port() == 0) return std::nullopt;
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  // The share is an integer division, so a remainder is not sent: 100 bytes over 16 connections
  // are 6 each, 96 in total. count must not be 0.
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, port = relay.port()] {
      int fd = dial("127.0.0.1", port);
      if (fd < 0 || !echo_through(fd, bytes / count)) ++failed;
      if (fd < 0) return;
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }
  // Joining before the clock is read makes the time that of the slowest client, dialing included,
  // and makes the failure count final.
  for (auto& t : clients) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed > 0) return std::nullopt;
  return s;
}

}  // namespace peerexit::e2e
