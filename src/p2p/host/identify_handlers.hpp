#pragma once
// The identify protocols as the host runs them: stream handlers registered
// like any other (answering "/ipfs/id/1.0.0", taking in pushes and deltas),
// and, in identify_handlers.cpp, the request the host makes on each new
// connection.
#include <memory>

#include "p2p/host/host.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/identify/message.hpp"

namespace peerexit::p2p {

// Answers with `self` (our key, protocol version, agent and signed record),
// the host's protocols at the time and the address we see the peer at (the
// stream's remote address). Holds the host weakly: the host holds the
// handler.
Host::StreamHandler identify_responder(std::weak_ptr<const Host> host, std::shared_ptr<const identify::Message> self);

// "/ipfs/id/push/1.0.0" and "/p2p/id/delta/1.0.0": what the peer sends
// updates what `peers` knows of the stream's remote peer.
Host::StreamHandler identify_push_receiver(std::shared_ptr<PeerStore> peers);
Host::StreamHandler identify_delta_receiver(std::shared_ptr<PeerStore> peers);

}  // namespace peerexit::p2p
