#pragma once
// Limits on what peers may make us hold: streams and connections per scope
// (the whole host, not-yet-identified "transient" work, each peer, each
// protocol, each protocol of each peer). What would pass a limit of any scope
// it belongs to is refused with errc::limit_exceeded. Single-threaded: used
// on the network thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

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

struct ResourceLimits {
  ScopeLimit system, transient, peer, protocol, protocol_peer, conn, stream;

  // Budgets from the machine's total memory, read here.
  static ResourceLimits defaults();
  // The same table for a given total memory; fractions are clamped to their
  // bounds (the whole host: 1/8 within 128 MiB..1 GiB, each peer: 1/128
  // within 64..128 MiB, each protocol: 1/64 within 64..128 MiB, each
  // protocol of each peer: 1/128 within 16..64 MiB).
  static ResourceLimits for_memory(std::uint64_t total_bytes);
};

enum class Direction { inbound, outbound };

class ResourceManager {
 public:
  struct State;

  // Holds a reservation until destroyed or released. Movable.
  class ConnLease {
   public:
    ConnLease() = default;
    ConnLease(ConnLease&&) noexcept = default;
    ConnLease& operator=(ConnLease&& o) noexcept;
    ~ConnLease() { release(); }
    void release();

   private:
    friend class ResourceManager;
    std::weak_ptr<State> state_;
    Direction dir_ = Direction::outbound;
    bool fd_ = false;
    std::optional<PeerId> peer_;  // nullopt while transient
  };

  class StreamLease {
   public:
    StreamLease() = default;
    StreamLease(StreamLease&&) noexcept = default;
    StreamLease& operator=(StreamLease&& o) noexcept;
    ~StreamLease() { release(); }
    void release();

   private:
    friend class ResourceManager;
    std::weak_ptr<State> state_;
    Direction dir_ = Direction::outbound;
    PeerId peer_;
    std::optional<std::string> protocol_;  // nullopt while transient
  };

  explicit ResourceManager(ResourceLimits limits);
  ~ResourceManager();
  const ResourceLimits& limits() const;

  // A connection whose peer is not known yet: the whole host and transient.
  Result<ConnLease> open_connection(Direction dir, bool uses_fd);
  // The handshake named the peer: moves from transient into the peer's scope.
  Status set_peer(ConnLease& lease, const PeerId& peer);

  // A stream of a known peer whose protocol is not known yet.
  Result<StreamLease> open_stream(const PeerId& peer, Direction dir);
  // Negotiation named the protocol: from transient into the protocol's scopes.
  Status set_protocol(StreamLease& lease, const std::string& protocol);

  // Current counts, for tests and status: {inbound, outbound}.
  std::pair<int, int> streams_of_peer(const PeerId& peer) const;
  std::pair<int, int> connections() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace peerexit::p2p
