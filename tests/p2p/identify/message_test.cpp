/*
 * Checks that identify messages, deltas and signed peer records survive encoding and decoding, and
 * that malformed or forged bytes come back as errors. The message tests decode several times into
 * one Message, because a decode merges into what is already there. The record tests sign with
 * make_signed_record or the lower-level seal and then open the result, so an envelope can carry a
 * genuine signature and still have to be refused.
 */
#include "p2p/identify/message.hpp"

#include <gtest/gtest.h>

#include "p2p/crypto/protowire.hpp"

namespace peerexit::p2p::identify {
namespace {

crypto::PrivateKey key() { return crypto::PrivateKey::generate_ed25519().value(); }

TEST(IdentifyMessage, RoundTripsAndLaterMessagesFillIn) {
  Message m;
  m.public_key = Bytes{8, 1, 18, 0};
  m.protocols = {"/a/1", "/b/1"};
  m.observed_addr = Bytes{4, 127, 0, 0, 1, 6, 0, 80};
  m.protocol_version = "ipfs/0.1.0";
  m.agent_version = "peerexit@v0.1.0";
  m.signed_peer_record = Bytes{1, 2, 3};
  Message back;
  ASSERT_TRUE(decode_into(encode(m), back));
  EXPECT_EQ(back.public_key, m.public_key);
  EXPECT_EQ(back.protocols, m.protocols);
  // listen_addrs was never set, so an absent repeated field has to decode as empty.
  EXPECT_TRUE(back.listen_addrs.empty());
  EXPECT_EQ(back.observed_addr, m.observed_addr);
  EXPECT_EQ(back.protocol_version, m.protocol_version);
  EXPECT_EQ(back.agent_version, m.agent_version);
  EXPECT_EQ(back.signed_peer_record, m.signed_peer_record);

  // A partial update (as pushes are) replaces what it carries only.
  Message update;
  update.protocols = {"/c/1"};
  // `back` still holds the first message: protocols is replaced rather than appended to, and the
  // agent version stays because the update has none.
  ASSERT_TRUE(decode_into(encode(update), back));
  EXPECT_EQ(back.protocols, std::vector<std::string>{"/c/1"});
  EXPECT_EQ(back.agent_version, m.agent_version);

  // Unknown fields are skipped.
  protowire::Writer w;
  w.varint(99, 5).string(6, "x");
  ASSERT_TRUE(decode_into(w.data(), back));
  EXPECT_EQ(back.agent_version, "x");
}

TEST(IdentifyMessage, MalformedInputIsAnError) {
  Message into;
  protowire::Writer wrong_type;
  wrong_type.varint(3, 1);  // protocols must be length-delimited
  EXPECT_FALSE(decode_into(wrong_type.data(), into));
  // 0x1a is field 3, length-delimited (3 * 8 + 2); it promises five bytes and one follows.
  EXPECT_FALSE(decode_into(Bytes{0x1a, 0x05, 'a'}, into));  // length past the end
  EXPECT_FALSE(decode_into(Bytes{0x1a}, into));
  EXPECT_FALSE(decode_delta(Bytes{0x08, 0x01}));
}

TEST(IdentifyMessage, DeltaListsAddedAndRemoved) {
  protowire::Writer w;
  // The two fields are interleaved on purpose: each list must keep its own wire order.
  w.string(1, "/new/1").string(2, "/old/1").string(1, "/new/2");
  auto d = decode_delta(w.data());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->added, (std::vector<std::string>{"/new/1", "/new/2"}));
  EXPECT_EQ(d->removed, std::vector<std::string>{"/old/1"});
}

TEST(PeerRecord, SignedRecordOpensToItsPeer) {
  auto k = key();
  Bytes addr{4, 10, 0, 0, 1, 6, 0x0f, 0xa1};
  auto env = make_signed_record(k, 1234567890123456789ull, {addr});
  ASSERT_TRUE(env);
  auto rec = open_signed_record(*env);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->peer, PeerId::from_public_key(k.public_key()));
  EXPECT_EQ(rec->seq, 1234567890123456789ull);
  EXPECT_EQ(rec->addrs, std::vector<Bytes>{addr});
  // The domain is part of what the signature covers, so the same envelope fails under another one.
  EXPECT_FALSE(open(*env, "another-domain"));
}

// Envelopes that must not open: a flipped payload byte, a record of another
// peer signed by us, another payload type.
TEST(PeerRecord, ForgedEnvelopesAreRefused) {
  auto k = key();
  auto other = key();
  auto good = make_signed_record(k, 1, {}).value();

  Bytes flipped = good;
  flipped[flipped.size() - 70] ^= 1;  // inside the payload or signature
  EXPECT_FALSE(open_signed_record(flipped));

  // The signature by k is genuine here; only the peer named inside the record differs from the
  // signing key.
  PeerRecord theirs{PeerId::from_public_key(other.public_key()), 1, {}};
  auto foreign = seal(k, kPeerRecordDomain, kPeerRecordType, encode_record(theirs)).value();
  EXPECT_FALSE(open_signed_record(foreign));

  Bytes type{0x03, 0x02};
  // Key, domain and record all agree, which leaves the payload type as the sole reason to refuse.
  auto wrong_type = seal(k, kPeerRecordDomain, type, encode_record({PeerId::from_public_key(k.public_key()), 1, {}}));
  EXPECT_FALSE(open_signed_record(wrong_type.value()));
  EXPECT_FALSE(open_signed_record(Bytes{0x0a, 0x00}));
}

}  // namespace
}  // namespace peerexit::p2p::identify
