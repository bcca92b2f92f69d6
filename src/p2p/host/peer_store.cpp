/*
 * Keeps one record per peer, filled piecemeal from handshakes and identify messages; writers
 * create the record on first use, while find does not.
 */
#include "p2p/host/peer_store.hpp"

#include <algorithm>

namespace peerexit::p2p {

void PeerStore::set_key(const PeerId& peer, const crypto::PublicKey& key) { peers_[peer].key = key; }

void PeerStore::merge(const PeerId& peer, const identify::Message& m) {
  auto& info = peers_[peer];
  if (m.public_key) {
    if (auto k = crypto::PublicKey::unmarshal(*m.public_key)) info.key = *k;
  }
  if (m.protocol_version) info.protocol_version = *m.protocol_version;
  if (m.agent_version) info.agent_version = *m.agent_version;
  // An empty list counts as not sent, so a message without protocols leaves the known ones in
  // place.
  if (!m.protocols.empty()) info.protocols = m.protocols;
}

void PeerStore::apply(const PeerId& peer, const identify::Delta& d) {
  auto& protocols = peers_[peer].protocols;
  for (const auto& p : d.added) {
    if (std::find(protocols.begin(), protocols.end(), p) == protocols.end()) protocols.push_back(p);
  }
  // Removals run last, so a name both added and removed ends up absent.
  for (const auto& p : d.removed) std::erase(protocols, p);
}

std::optional<PeerInfo> PeerStore::find(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace peerexit::p2p
