#pragma once
// The header-driven target dialer. Two request fields, whose names are
// settings, choose the address family of a CONNECT exit: a non-empty IPv6
// field asks for IPv6, a non-empty IPv4 field cancels that. Both are
// removed from the request so they never reach the target.
#include <chrono>
#include <memory>
#include <string>

#include "dialer/dialer.hpp"
#include "dns/dns.hpp"

namespace peerexit::dialer {

class Basic final : public Dialer {
 public:
  Basic(std::string ipv4HeaderKey, std::string ipv6HeaderKey, std::shared_ptr<dns::DNS> resolver,
        std::chrono::nanoseconds dialTimeout);

  // Resolves the host (without its last four bytes, the ":443") through the
  // configured lookup and connects to the addresses strictly one after
  // another on port 443 ("CONNECT") or 80, returning the first connection or
  // the last connect's error.
  awaitable<Result<std::unique_ptr<ByteStream>>> Dial(Request& req) override;
  // Never fails; the dial function resolves through the system resolver.
  Result<DialFunc> DialContext(Request& req) override;

  const std::string& ipv4HeaderKey() const { return ipv4HeaderKey_; }
  const std::string& ipv6HeaderKey() const { return ipv6HeaderKey_; }
  std::chrono::nanoseconds dialTimeout() const { return dialTimeout_; }

 private:
  std::string ipv4HeaderKey_;
  std::string ipv6HeaderKey_;
  std::shared_ptr<dns::DNS> resolver_;
  std::chrono::nanoseconds dialTimeout_;  // carried, not consulted
};

std::shared_ptr<Basic> NewBasicDialer(std::string ipv4HeaderKey, std::string ipv6HeaderKey,
                                      std::shared_ptr<dns::DNS> resolver,
                                      std::chrono::nanoseconds dialTimeout);

}  // namespace peerexit::dialer
