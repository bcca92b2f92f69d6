#pragma once
// The target dialer: names resolve through the configured lookup, and every
// connect obeys the target policy and the dial time limit.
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
  Basic(std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout, TargetPolicy policy,
        ConnectFn connect = {});

  // The port must be exactly "443" ("port not allowed" otherwise, before
  // any lookup). Resolves the host through the configured lookup and
  // connects to the addresses strictly one after another, skipping those
  // of the wrong family and those the policy refuses, within the dial time
  // limit; returns the first connection or the last error. The end of
  // `stop` ends the lookup or the connect under way at once, and no
  // further address is tried.
  awaitable<Result<std::unique_ptr<ByteStream>>> Dial(std::string host, std::string port, Family family,
                                                      Context stop = Context::background()) override;
  // Never fails; the dial function resolves through the system resolver
  // and obeys the same policy and time limit. The end of its context ends
  // a connect under way (the system resolver's lookup runs to its end).
  Result<DialFunc> DialContext() override;

  std::chrono::nanoseconds dialTimeout() const { return opts_.timeout; }
  const TargetPolicy& policy() const { return opts_.policy; }

 private:
  std::shared_ptr<dns::DNS> resolver_;
  DialOptions opts_;
};

// The dialer of the agent: the target policy comes from the environment
// (PEEREXIT_ALLOW_PRIVATE_TARGETS).
std::shared_ptr<Basic> NewBasicDialer(std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout);
std::shared_ptr<Basic> NewBasicDialer(std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout,
                                      TargetPolicy policy, ConnectFn connect = {});

}  // namespace peerexit::dialer
