#pragma once
// The header-driven target dialer. Two request fields, whose names are
// settings, choose the address family of a CONNECT exit: a non-empty IPv6
// field asks for IPv6, a non-empty IPv4 field cancels that. Both are
// removed from the request so they never reach the target. Every connect
// obeys the target policy and the dial time limit.
#include <chrono>
#include <memory>
#include <string>

#include "dialer/dialer.hpp"
#include "dialer/tcp_conn.hpp"
#include "dns/dns.hpp"

namespace peerexit::dialer {

class Basic final : public Dialer {
 public:
  // `policy` says which target addresses may be connected to; `connect`
  // replaces the TCP connect itself (tests), empty for the real one.
  Basic(std::string ipv4HeaderKey, std::string ipv6HeaderKey, std::shared_ptr<dns::DNS> resolver,
        std::chrono::nanoseconds dialTimeout, TargetPolicy policy, ConnectFn connect = {});

  // A CONNECT's authority must name port 443 ("port not allowed"
  // otherwise). Resolves the host through the configured lookup and
  // connects to the addresses strictly one after another on port 443 (80
  // for any other method), skipping addresses the policy refuses, within
  // the dial time limit; returns the first connection or the last error.
  awaitable<Result<std::unique_ptr<ByteStream>>> Dial(Request& req) override;
  // Never fails; the dial function resolves through the system resolver
  // and obeys the same policy and time limit.
  Result<DialFunc> DialContext(Request& req) override;

  const std::string& ipv4HeaderKey() const { return ipv4HeaderKey_; }
  const std::string& ipv6HeaderKey() const { return ipv6HeaderKey_; }
  std::chrono::nanoseconds dialTimeout() const { return opts_.timeout; }
  const TargetPolicy& policy() const { return opts_.policy; }

 private:
  std::string ipv4HeaderKey_;
  std::string ipv6HeaderKey_;
  std::shared_ptr<dns::DNS> resolver_;
  DialOptions opts_;
};

// The dialer of the agent: the target policy comes from the environment
// (PEEREXIT_ALLOW_PRIVATE_TARGETS).
std::shared_ptr<Basic> NewBasicDialer(std::string ipv4HeaderKey, std::string ipv6HeaderKey,
                                      std::shared_ptr<dns::DNS> resolver,
                                      std::chrono::nanoseconds dialTimeout);
std::shared_ptr<Basic> NewBasicDialer(std::string ipv4HeaderKey, std::string ipv6HeaderKey,
                                      std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout,
                                      TargetPolicy policy, ConnectFn connect = {});

}  // namespace peerexit::dialer
