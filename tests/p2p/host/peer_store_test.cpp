// What the host keeps of its peers as handshakes and identify messages
// arrive in turn: answers and pushes replace the fields they carry, deltas
// edit the protocol list.
#include "p2p/host/peer_store.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace peerexit::p2p {
namespace {

crypto::PublicKey new_key() { return crypto::PrivateKey::generate_ed25519().value().public_key(); }

// An empty optional or an empty protocol list stands for a field the message does not carry. The
// protocol version is set every time, so one expected value serves all the cases.
identify::Message answer(std::optional<std::string> agent, std::vector<std::string> protocols) {
  identify::Message m;
  m.agent_version = std::move(agent);
  m.protocol_version = "ipfs/0.1.0";
  m.protocols = std::move(protocols);
  return m;
}

TEST(PeerStore, UpdatesApplyInTurn) {
  const auto handshake_key = new_key();
  const auto other_key = new_key();
  const auto peer = PeerId::from_public_key(handshake_key);
  struct Case {
    const char* name;
    std::function<void(PeerStore&)> update;  // after the handshake and a first answer
    std::optional<crypto::PublicKey> key;
    std::string agent;
    std::vector<std::string> protocols;
  } cases[] = {
      {"answer alone", [](PeerStore&) {}, handshake_key, "go-peer", {"/a/1", "/b/1"}},
      {"push replaces what it carries", [&](PeerStore& s) { s.merge(peer, answer("go-peer/2", {"/c/1"})); },
       handshake_key, "go-peer/2", {"/c/1"}},
      {"push without protocols keeps them", [&](PeerStore& s) { s.merge(peer, answer(std::nullopt, {})); },
       handshake_key, "go-peer", {"/a/1", "/b/1"}},
      {"delta adds once and removes",
       [&](PeerStore& s) { s.apply(peer, identify::Delta{{"/b/1", "/c/1", "/c/1"}, {"/a/1", "/z/1"}}); },
       handshake_key, "go-peer", {"/b/1", "/c/1"}},
      {"a carried key replaces the handshake's",
       [&](PeerStore& s) {
         // Carries neither agent nor protocols, so a change in those fields would show that
         // merging a key touched more than the key.
         auto m = answer(std::nullopt, {});
         // The message holds the key in serialized form, which the store has to parse before it
         // can replace the one it has.
         m.public_key = other_key.marshal();
         s.merge(peer, m);
       },
       other_key, "go-peer", {"/a/1", "/b/1"}},
      {"a key that does not parse is ignored",
       [&](PeerStore& s) {
         auto m = answer(std::nullopt, {});
         m.public_key = identify::Bytes{0x08, 0x01, 0x12};
         s.merge(peer, m);
       },
       handshake_key, "go-peer", {"/a/1", "/b/1"}},
  };
  // Each case starts from a new store with the same handshake key and first answer. In the delta
  // case the list /a/1, /b/1 already has /b/1, gains /c/1 once though it is named twice, loses
  // /a/1 and ignores the unknown /z/1, leaving /b/1, /c/1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerStore store;
    store.set_key(peer, handshake_key);
    store.merge(peer, answer("go-peer", {"/a/1", "/b/1"}));
    c.update(store);
    auto info = store.find(peer);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->key);
    EXPECT_TRUE(*info->key == *c.key);
    EXPECT_EQ(info->agent_version, c.agent);
    EXPECT_EQ(info->protocol_version, "ipfs/0.1.0");
    EXPECT_EQ(info->protocols, c.protocols);
  }
}

TEST(PeerStore, KnowsNothingOfPeersItNeverHeardOf) {
  PeerStore store;
  // Puts some other peer in the store first, so the lookup has to miss by peer id and not merely
  // because the store is empty.
  store.set_key(PeerId::from_public_key(new_key()), new_key());
  EXPECT_FALSE(store.find(PeerId::from_public_key(new_key())));
}

}  // namespace
}  // namespace peerexit::p2p
