#pragma once
// Process-wide counters of what the agent does, for the heartbeat, the
// service manager's status line and the metrics endpoint. Lock-free: any
// thread may count, readers take a snapshot. Counting never fails and never
// logs, so the subsystems that count stay free of the exporters.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace peerexit::metrics {

// Why a target could not be reached.
enum class DialFailure : std::size_t { refused, timeout, unreachable, dns, not_allowed, other, count_ };
std::string_view dialFailureName(DialFailure f);

// Which scope of the resource limits refused a stream.
enum class RefusalScope : std::size_t {
  system, transient, peer, protocol, protocol_peer, service, service_peer, stream, other, count_
};
std::string_view refusalScopeName(RefusalScope s);

struct Snapshot {
  std::int64_t authorizedServers = 0;
  std::uint64_t authorizations = 0;
  std::int64_t tunnelsOpen = 0;
  std::uint64_t tunnelsTotal = 0;
  std::int64_t requestsOpen = 0;
  std::uint64_t requestsTotal = 0;
  std::uint64_t bytesToTarget = 0;    // from the servers towards targets
  std::uint64_t bytesFromTarget = 0;  // from targets back to the servers
  std::array<std::uint64_t, static_cast<std::size_t>(DialFailure::count_)> dialFailures{};
  std::uint64_t dnsLookups = 0;
  std::uint64_t dnsFailures = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(RefusalScope::count_)> streamRefusals{};
  // The household limits (zero: none).
  std::uint64_t rateLimit = 0;  // bytes per second, each way
  std::uint64_t budgetBytes = 0;
  std::uint64_t budgetLeft = 0;
};

class Stats {
 public:
  // A server answered our authorization with success / its connection
  // went. Kept per peer, so that a peer that never authorized us, or one
  // that authorizes twice over one connection, does not skew the count.
  void serverAuthorized(const std::string& peer);
  void serverLost(const std::string& peer);

  void bytesToTarget(std::uint64_t n) { add(bytesToTarget_, n); }
  void bytesFromTarget(std::uint64_t n) { add(bytesFromTarget_, n); }
  void dialFailed(DialFailure why) { add(dialFailures_[static_cast<std::size_t>(why)], 1); }
  void dnsLookup(bool failed);
  void streamRefused(RefusalScope scope) { add(streamRefusals_[static_cast<std::size_t>(scope)], 1); }
  // Set by the household limits when they apply.
  void setRateLimit(std::uint64_t bytesPerSecond) { rateLimit_.store(bytesPerSecond, std::memory_order_relaxed); }
  void setBudget(std::uint64_t total, std::uint64_t left) {
    budgetBytes_.store(total, std::memory_order_relaxed);
    budgetLeft_.store(left, std::memory_order_relaxed);
  }

  Snapshot snapshot() const;

 private:
  friend class OpenTunnel;
  friend class OpenRequest;
  static void add(std::atomic<std::uint64_t>& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

  std::mutex peersMu_;
  std::set<std::string> authorizedPeers_;
  std::atomic<std::int64_t> authorizedServers_{0};
  std::atomic<std::uint64_t> authorizations_{0};
  std::atomic<std::int64_t> tunnelsOpen_{0};
  std::atomic<std::uint64_t> tunnelsTotal_{0};
  std::atomic<std::int64_t> requestsOpen_{0};
  std::atomic<std::uint64_t> requestsTotal_{0};
  std::atomic<std::uint64_t> bytesToTarget_{0};
  std::atomic<std::uint64_t> bytesFromTarget_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(DialFailure::count_)> dialFailures_{};
  std::atomic<std::uint64_t> dnsLookups_{0};
  std::atomic<std::uint64_t> dnsFailures_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(RefusalScope::count_)> streamRefusals_{};
  std::atomic<std::uint64_t> rateLimit_{0};
  std::atomic<std::uint64_t> budgetBytes_{0};
  std::atomic<std::uint64_t> budgetLeft_{0};
};

// The one instance of the process.
Stats& stats();

// Counts a tunnel (or a plain request) as open for its lifetime and once in
// the total. Hold one in the handler that serves it.
class OpenTunnel {
 public:
  OpenTunnel();
  ~OpenTunnel();
  OpenTunnel(const OpenTunnel&) = delete;
  OpenTunnel& operator=(const OpenTunnel&) = delete;
};
class OpenRequest {
 public:
  OpenRequest();
  ~OpenRequest();
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;
};

// The dial failure that an error stands for.
DialFailure classifyDialError(const boost::system::error_code& ec, std::string_view text);
// The scope named by a resource manager's refusal ("peer:<id>: cannot
// reserve stream: ...", "protocol:<p>-peer:<id>: ...").
RefusalScope classifyRefusal(std::string_view text);

}  // namespace peerexit::metrics
