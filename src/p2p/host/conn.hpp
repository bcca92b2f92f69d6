#pragma once
// One connection of the host's, as the host keeps it.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/host.hpp"
#include "p2p/muxed_conn.hpp"
#include "p2p/rcmgr/resource_manager.hpp"
#include "util/asio.hpp"

namespace peerexit::p2p {

struct Host::Conn {
  std::uint64_t id = 0;
  PeerId peer;
  MuxedConnPtr mux;
  multiaddr::Multiaddr remote_addr;
  std::string remote_addr_text;  // remote_addr as text, made once for every stream
  SteadyClock::time_point opened;
  ResourceManager::ConnLease lease;
  bool registered = false;  // counted in conns_ (and announced)
  std::shared_ptr<asio::steady_timer> ping_timer;  // QUIC: the quiet-connection ping
};

// The completion of the host's detached tasks: exceptions must not escape
// a detached coroutine; handlers are not supposed to throw, and if one does
// the stream is simply dropped.
inline void swallow(std::exception_ptr) {}

}  // namespace peerexit::p2p
