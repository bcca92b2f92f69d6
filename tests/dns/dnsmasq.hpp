#pragma once
// Runs Debian's dnsmasq on a loopback port with a small local zone, for
// lookups against a real DNS server. Used by the tests and the benchmark.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peerexit::dns::testing {

class Dnsmasq {
 public:
  // `args` are added to the fixed ones (port, loopback only, no upstream,
  // no system files). Check ok() before use.
  explicit Dnsmasq(const std::vector<std::string>& args);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  static bool available();
  // What is missing for it to run, empty when nothing is.
  static std::string missing() { return available() ? "" : "dnsmasq is not installed (dnsmasq-base; run scripts/setup)"; }
  bool ok() const { return pid_ > 0 && port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace peerexit::dns::testing
