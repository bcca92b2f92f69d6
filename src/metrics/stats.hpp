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
std::string_view dial_failure_name(DialFailure f);

// Which scope of the resource limits refused a stream.
enum class RefusalScope : std::size_t {
  system, transient, peer, protocol, protocol_peer, service, service_peer, stream, other, count_
};
std::string_view refusal_scope_name(RefusalScope s);

struct Snapshot {
  std::int64_t authorized_servers = 0;
  std::uint64_t authorizations = 0;
  std::int64_t tunnels_open = 0;
  std::uint64_t tunnels_total = 0;
  std::int64_t requests_open = 0;
  std::uint64_t requests_total = 0;
  std::uint64_t bytes_to_target = 0;    // from the servers towards targets
  std::uint64_t bytes_from_target = 0;  // from targets back to the servers
  std::array<std::uint64_t, static_cast<std::size_t>(DialFailure::count_)> dial_failures{};
  std::uint64_t dns_lookups = 0;
  std::uint64_t dns_failures = 0;
  std::array<std::uint64_t, static_cast<std::size_t>(RefusalScope::count_)> stream_refusals{};
  // The household limits (zero: none).
  std::uint64_t rate_limit = 0;  // bytes per second, each way
  std::uint64_t budget_bytes = 0;
  std::uint64_t budget_left = 0;
};

class Stats {
 public:
  // A server answered our authorization with success / its connection
  // went. Kept per peer, so that a peer that never authorized us, or one
  // that authorizes twice over one connection, does not skew the count.
  void server_authorized(const std::string& peer);
  void server_lost(const std::string& peer);

  void bytes_to_target(std::uint64_t n) { add(bytes_to_target_, n); }
  void bytes_from_target(std::uint64_t n) { add(bytes_from_target_, n); }
  void dial_failed(DialFailure why) { add(dial_failures_[static_cast<std::size_t>(why)], 1); }
  void dns_lookup(bool failed);
  void stream_refused(RefusalScope scope) { add(stream_refusals_[static_cast<std::size_t>(scope)], 1); }
  // Set by the household limits when they apply.
  void set_rate_limit(std::uint64_t bytes_per_second) { rate_limit_.store(bytes_per_second, std::memory_order_relaxed); }
  void set_budget(std::uint64_t total, std::uint64_t left) {
    budget_bytes_.store(total, std::memory_order_relaxed);
    budget_left_.store(left, std::memory_order_relaxed);
  }

  Snapshot snapshot() const;

 private:
  friend class OpenTunnel;
  friend class OpenRequest;
  static void add(std::atomic<std::uint64_t>& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }

  std::mutex peers_mu_;
  std::set<std::string> authorized_peers_;
  std::atomic<std::int64_t> authorized_servers_{0};
  std::atomic<std::uint64_t> authorizations_{0};
  std::atomic<std::int64_t> tunnels_open_{0};
  std::atomic<std::uint64_t> tunnels_total_{0};
  std::atomic<std::int64_t> requests_open_{0};
  std::atomic<std::uint64_t> requests_total_{0};
  std::atomic<std::uint64_t> bytes_to_target_{0};
  std::atomic<std::uint64_t> bytes_from_target_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(DialFailure::count_)> dial_failures_{};
  std::atomic<std::uint64_t> dns_lookups_{0};
  std::atomic<std::uint64_t> dns_failures_{0};
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(RefusalScope::count_)> stream_refusals_{};
  std::atomic<std::uint64_t> rate_limit_{0};
  std::atomic<std::uint64_t> budget_bytes_{0};
  std::atomic<std::uint64_t> budget_left_{0};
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
DialFailure classify_dial_error(const boost::system::error_code& ec, std::string_view text);
// The scope named by a resource manager's refusal ("peer:<id>: cannot
// reserve stream: ...", "protocol:<p>-peer:<id>: ...").
RefusalScope classify_refusal(std::string_view text);

}  // namespace peerexit::metrics
