/*
 * Starts a dnsmasq child process on a free loopback port and stops it with the object. The
 * constructor picks the port, forks, then polls over TCP until the server answers. A failed start
 * throws nothing: it leaves the pid at -1, which ok() reports and the destructor checks.
 */
#include "dnsmasq.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace peerexit::dns::testing {
namespace {

constexpr const char* kBinary = "/usr/sbin/dnsmasq";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port free for both UDP and TCP right now.
std::uint16_t free_port() {
  for (int i = 0; i < 50; ++i) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(0);
    // Port 0 lets the kernel choose a UDP port; getsockname writes it into the address, which the
    // TCP bind below then tries. If TCP has it taken, the next round draws another.
    socklen_t len = sizeof a;
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(t);
    ::close(u);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

bool accepts_tcp(std::uint16_t port) {
  int t = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(port);
  bool ok = ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(t);
  return ok;
}

}  // namespace

bool Dnsmasq::available() { return ::access(kBinary, X_OK) == 0; }

Dnsmasq::Dnsmasq(const std::vector<std::string>& args) {
  if (!available()) return;
  port_ = free_port();
  std::vector<std::string> argv = {kBinary,
                                   "--keep-in-foreground",
                                   "--port=" + std::to_string(port_),
                                   "--listen-address=127.0.0.1",
                                   "--bind-interfaces",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--conf-file=/dev/null",
                                   "--pid-file=",
                                   "--log-facility=/dev/null"};
  // As root it would switch to "nobody" and lose the files it reads.
  if (::geteuid() == 0) argv.push_back("--user=root");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers reach into the strings of argv, so argv must not change from here until execv.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(kBinary, cargs.data());
    ::_exit(127);
  }
  // Ready once it accepts TCP; give up after 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (accepts_tcp(port_)) return;
    int status = 0;
    // With WNOHANG this gives 0 while the child runs, so a dnsmasq that exits early ends the wait
    // at once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Dnsmasq::~Dnsmasq() {
  // The guard matters: kill with -1 would signal every process we may signal, and 0 our own
  // process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace peerexit::dns::testing
