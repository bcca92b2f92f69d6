#pragma once
// Limits on what peers may make us hold: streams, connections and memory per
// scope (the whole host, not-yet-identified "transient" work, each peer, each
// protocol, each protocol of each peer, the host's own services and each
// service of each peer, and every connection and stream on its own). What
// would pass a limit of any scope it belongs to is refused with
// errc::limit_exceeded. Single-threaded: used on the network thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "util/result.hpp"

namespace peerexit::p2p {

inline constexpr int kUnlimited = -1;

struct ScopeLimit {
  int streams = kUnlimited, streams_in = kUnlimited, streams_out = kUnlimited;
  int conns = kUnlimited, conns_in = kUnlimited, conns_out = kUnlimited;
  int fds = kUnlimited;
  std::int64_t memory = kUnlimited;  // bytes
};

// A service of the host (identify, ping) with the protocols it answers; its
// streams count under the service scopes as well as their protocol's.
struct ServiceLimit {
  std::string name;
  std::vector<std::string> protocols;
  ScopeLimit all, per_peer;
};

struct ResourceLimits {
  ScopeLimit system, transient, peer, protocol, protocol_peer, conn, stream;
  std::vector<ServiceLimit> services;

  // Budgets from the machine's total memory, read here.
  static ResourceLimits defaults();
  // The same table for a given total memory; fractions are clamped to their
  // bounds (the whole host: 1/8 within 128 MiB..1 GiB, each peer: 1/128
  // within 64..128 MiB, each protocol: 1/64 within 64..128 MiB, each
  // protocol of each peer: 1/128 within 16..64 MiB).
  static ResourceLimits for_memory(std::uint64_t total_bytes);
};

enum class Direction { inbound, outbound };

// Memory reservations carry a priority: one of priority p succeeds only while
// every shared scope stays within (p+1)/256 of its budget, so optional growth
// (kGrowthPriority) leaves the rest of a budget to new streams
// (kAlwaysPriority). A lease's own scope is always checked against its whole
// budget.
inline constexpr std::uint8_t kAlwaysPriority = 255;
inline constexpr std::uint8_t kGrowthPriority = 128;

class ResourceManager {
 public:
  struct State;
  struct Usage;  // what one scope holds

  // Holds a reservation until destroyed or released. Movable.
  class ConnLease {
   public:
    ConnLease() = default;
    ConnLease(ConnLease&&) noexcept = default;
    ConnLease& operator=(ConnLease&& o) noexcept;
    ~ConnLease() { release(); }
    void release();
    std::int64_t memory() const { return memory_; }

   private:
    friend class ResourceManager;
    std::weak_ptr<State> state_;
    Direction dir_ = Direction::outbound;
    bool fd_ = false;
    std::int64_t memory_ = 0;
    std::optional<PeerId> peer_;  // nullopt while transient
  };

  class StreamLease {
   public:
    StreamLease() = default;
    StreamLease(StreamLease&&) noexcept = default;
    StreamLease& operator=(StreamLease&& o) noexcept;
    ~StreamLease() { release(); }
    void release();
    // More memory for this stream in every scope it belongs to; on refusal
    // nothing changes. Returned only by release().
    Status reserve_memory(std::int64_t bytes, std::uint8_t priority);
    // Gives back up to `bytes` of what reserve_memory took (or the stream
    // held from the start).
    void release_memory(std::int64_t bytes);
    std::int64_t memory() const { return memory_; }

   private:
    friend class ResourceManager;
    friend struct State;
    std::weak_ptr<State> state_;
    Direction dir_ = Direction::outbound;
    std::int64_t memory_ = 0;
    PeerId peer_;
    std::optional<std::string> protocol_;  // nullopt while transient
    // The entries of its scopes, found once rather than on every change:
    // while the lease holds its stream none of them is empty, so none is
    // dropped from under it.
    struct Entries {
      Usage* peer = nullptr;
      Usage* protocol = nullptr;
      Usage* protocol_peer = nullptr;
      Usage* service = nullptr;
      Usage* service_peer = nullptr;
      const ServiceLimit* service_limit = nullptr;
    } at_;
  };

  explicit ResourceManager(ResourceLimits limits);
  ~ResourceManager();
  const ResourceLimits& limits() const;

  // A connection whose peer is not known yet: the whole host and transient.
  // `memory` is what the connection holds whatever its streams do.
  Result<ConnLease> open_connection(Direction dir, bool uses_fd, std::int64_t memory = 0);
  // The handshake named the peer: moves from transient into the peer's scope.
  Status set_peer(ConnLease& lease, const PeerId& peer);

  // A stream of a known peer whose protocol is not known yet, holding
  // `memory` from the start (what the peer may make it buffer at once).
  Result<StreamLease> open_stream(const PeerId& peer, Direction dir, std::int64_t memory = 0);
  // Negotiation named the protocol: from transient into the protocol's (and
  // its service's) scopes.
  Status set_protocol(StreamLease& lease, const std::string& protocol);

  // Current use, for tests and status: {inbound, outbound}.
  std::pair<int, int> streams_of_peer(const PeerId& peer) const;
  std::pair<int, int> connections() const;
  std::int64_t memory_of_system() const;
  std::int64_t memory_of_peer(const PeerId& peer) const;
  std::int64_t memory_of_transient() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace peerexit::p2p
