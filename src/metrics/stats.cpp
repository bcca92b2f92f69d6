/*
 * Counts events in relaxed atomics on one process-wide object, which snapshot() copies out for
 * readers. OpenTunnel and OpenRequest raise a gauge and a total when constructed and lower just
 * the gauge when destroyed. The set of authorized peers sits behind a mutex, and its size is
 * mirrored into an atomic so that snapshot() takes no lock. The classifiers turn error codes and
 * texts into the enum values that index the counter arrays, and the name functions turn those
 * values into strings.
 */
#include "metrics/stats.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace peerexit::metrics {

std::string_view dial_failure_name(DialFailure f) {
  switch (f) {
    case DialFailure::refused: return "refused";
    case DialFailure::timeout: return "timeout";
    case DialFailure::unreachable: return "unreachable";
    case DialFailure::dns: return "dns";
    case DialFailure::not_allowed: return "not_allowed";
    case DialFailure::other:
    case DialFailure::count_: break;
  }
  return "other";
}

std::string_view refusal_scope_name(RefusalScope s) {
  switch (s) {
    case RefusalScope::system: return "system";
    case RefusalScope::transient: return "transient";
    case RefusalScope::peer: return "peer";
    case RefusalScope::protocol: return "protocol";
    case RefusalScope::protocol_peer: return "protocol_peer";
    case RefusalScope::service: return "service";
    case RefusalScope::service_peer: return "service_peer";
    case RefusalScope::stream: return "stream";
    case RefusalScope::other:
    case RefusalScope::count_: break;
  }
  return "other";
}

// The total rises on every call, the gauge only for a new peer: the same peer twice gives
// authorizations 2 and authorized_servers 1.
void Stats::server_authorized(const std::string& peer) {
  add(authorizations_, 1);
  std::lock_guard lock(peers_mu_);
  authorized_peers_.insert(peer);
  // Stored with the lock still held; otherwise two threads could publish their sizes in the wrong
  // order and leave a stale one.
  authorized_servers_.store(static_cast<std::int64_t>(authorized_peers_.size()), std::memory_order_relaxed);
}

// Erasing a peer that is not in the set changes nothing, so the gauge cannot go below zero.
void Stats::server_lost(const std::string& peer) {
  std::lock_guard lock(peers_mu_);
  authorized_peers_.erase(peer);
  authorized_servers_.store(static_cast<std::int64_t>(authorized_peers_.size()), std::memory_order_relaxed);
}

void Stats::dns_lookup(bool failed) {
  add(dns_lookups_, 1);
  if (failed) add(dns_failures_, 1);
}

// Each counter is loaded on its own, so the values may straddle an update: lookups read as 5, then
// a failed lookup is counted, then failures include it.
Snapshot Stats::snapshot() const {
  constexpr auto r = std::memory_order_relaxed;
  Snapshot s;
  s.authorized_servers = authorized_servers_.load(r);
  s.authorizations = authorizations_.load(r);
  s.tunnels_open = tunnels_open_.load(r);
  s.tunnels_total = tunnels_total_.load(r);
  s.requests_open = requests_open_.load(r);
  s.requests_total = requests_total_.load(r);
  s.bytes_to_target = bytes_to_target_.load(r);
  s.bytes_from_target = bytes_from_target_.load(r);
  for (std::size_t i = 0; i < s.dial_failures.size(); ++i) s.dial_failures[i] = dial_failures_[i].load(r);
  s.dns_lookups = dns_lookups_.load(r);
  s.dns_failures = dns_failures_.load(r);
  for (std::size_t i = 0; i < s.stream_refusals.size(); ++i) s.stream_refusals[i] = stream_refusals_[i].load(r);
  s.rate_limit = rate_limit_.load(r);
  s.budget_bytes = budget_bytes_.load(r);
  s.budget_left = budget_left_.load(r);
  return s;
}

// Never deleted, so guards destroyed during process exit still have counters to write to.
Stats& stats() {
  static Stats* s = new Stats;  // counted into until the process ends
  return *s;
}

OpenTunnel::OpenTunnel() {
  stats().tunnels_open_.fetch_add(1, std::memory_order_relaxed);
  Stats::add(stats().tunnels_total_, 1);
}
OpenTunnel::~OpenTunnel() { stats().tunnels_open_.fetch_sub(1, std::memory_order_relaxed); }

OpenRequest::OpenRequest() {
  stats().requests_open_.fetch_add(1, std::memory_order_relaxed);
  Stats::add(stats().requests_total_, 1);
}
OpenRequest::~OpenRequest() { stats().requests_open_.fetch_sub(1, std::memory_order_relaxed); }

// Codes are tried before the text, and the first match wins. A generic error reading "lookup x:
// timed out" is therefore dns, while a timed_out code with the same text is timeout.
DialFailure classify_dial_error(const boost::system::error_code& ec, std::string_view text) {
  namespace errc = boost::system::errc;
  if (ec == errc::connection_refused) return DialFailure::refused;
  // A cancelled operation counts as a timeout too.
  if (ec == errc::timed_out || ec == boost::asio::error::timed_out || ec == errc::operation_canceled) {
    return DialFailure::timeout;
  }
  if (ec == errc::network_unreachable || ec == errc::host_unreachable) return DialFailure::unreachable;
  if (text.find("not allowed") != std::string_view::npos) return DialFailure::not_allowed;
  if (ec.category() == boost::asio::error::get_netdb_category() ||
      ec.category() == boost::asio::error::get_addrinfo_category() ||
      text.find("no such host") != std::string_view::npos || text.find("lookup") != std::string_view::npos) {
    return DialFailure::dns;
  }
  if (text.find("timeout") != std::string_view::npos || text.find("timed out") != std::string_view::npos) {
    return DialFailure::timeout;
  }
  if (text.find("refused") != std::string_view::npos) return DialFailure::refused;
  return DialFailure::other;
}

// For "protocol:/x-peer:Q: cannot reserve stream", kind is "protocol" and scope is
// "protocol:/x-peer:Q", which contains "-peer:" and gives protocol_peer. Without a colon the whole
// text is the kind.
RefusalScope classify_refusal(std::string_view text) {
  const auto colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  // The scope's name runs up to ": cannot reserve".
  const std::string_view scope = text.substr(0, text.find(": cannot"));
  const bool per_peer = scope.find("-peer:") != std::string_view::npos;
  if (kind == "system") return RefusalScope::system;
  if (kind == "transient") return RefusalScope::transient;
  if (kind == "peer") return RefusalScope::peer;
  if (kind == "protocol") return per_peer ? RefusalScope::protocol_peer : RefusalScope::protocol;
  if (kind == "service") return per_peer ? RefusalScope::service_peer : RefusalScope::service;
  if (kind == "stream") return RefusalScope::stream;
  return RefusalScope::other;
}

}  // namespace peerexit::metrics
