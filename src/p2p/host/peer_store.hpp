#pragma once
// What we know about the peers we connected to: the key their TLS or QUIC
// handshake proved, and what identify (answers, pushes and deltas) told us.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/identify/message.hpp"

namespace peerexit::p2p {

struct PeerInfo {
  std::optional<crypto::PublicKey> key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<std::string> protocols;
};

class PeerStore {
 public:
  void set_key(const PeerId& peer, const crypto::PublicKey& key);
  // An identify answer or push: each field it carries replaces ours (a
  // key that does not parse is ignored).
  void merge(const PeerId& peer, const identify::Message& m);
  // Protocols added (each once) and removed.
  void apply(const PeerId& peer, const identify::Delta& d);
  std::optional<PeerInfo> find(const PeerId& peer) const;

 private:
  std::map<PeerId, PeerInfo> peers_;
};

}  // namespace peerexit::p2p
