// TLS 1.3 records after the handshake, between two record layers of ours
// with mirrored secrets: what a peer may put inside a record, good and
// bad, and the key update both ways. (Interop with the library's own record
// layer is in openssl_peer_test.cpp.)
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "p2p/tls/records.hpp"

namespace peerexit::p2p::tls {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// a seals what b opens, and the other way round.
struct Ends {
  std::unique_ptr<RecordLayer> a, b;
};

Ends ends(std::uint16_t suite) {
  const std::size_t h = suite == 0x1302 ? 48 : 32;
  Bytes s1(h), s2(h);
  for (std::size_t i = 0; i < h; ++i) {
    s1[i] = static_cast<unsigned char>(i);
    s2[i] = static_cast<unsigned char>(200 - i);
  }
  return {RecordLayer::make(suite, s2, s1), RecordLayer::make(suite, s1, s2)};
}

// Opens all of `wire` into reads of `out_size`: the data, then "|eof",
// "|fail:<reason>" or "|left:<bytes never taken>".
std::string drain(RecordLayer& rl, const ByteBuffer& wire, std::size_t out_size, ByteBuffer& reply) {
  std::string got;
  Bytes out(out_size);
  std::size_t at = 0;
  for (;;) {
    auto o = rl.open({wire.data() + at, wire.size() - at}, out, reply);
    at += o.consumed;
    got.append(reinterpret_cast<const char*>(out.data()), o.n);
    if (o.failure != 0) return got + "|fail:" + std::to_string(o.failure);
    if (o.eof) return got + "|eof";
    if (o.n == 0 && o.consumed == 0) break;
  }
  return at == wire.size() ? got : got + "|left:" + std::to_string(wire.size() - at);
}

std::string drain(RecordLayer& rl, const ByteBuffer& wire, std::size_t out_size = 65536) {
  ByteBuffer reply;
  return drain(rl, wire, out_size, reply);
}

TEST(TlsRecords, EverySuiteCarriesDataBothWays) {
  for (std::uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    auto e = ends(suite);
    ASSERT_TRUE(e.a && e.b) << suite;
    const std::string big = pattern(100000);
    ByteBuffer ab, ba;
    ASSERT_TRUE(e.a->seal(bytes(big), ab));
    ASSERT_TRUE(e.b->seal(bytes("back"), ba));
    EXPECT_EQ(drain(*e.b, ab), big) << suite;
    EXPECT_EQ(drain(*e.a, ba), "back") << suite;
  }
  EXPECT_FALSE(RecordLayer::make(0x1304, Bytes(32), Bytes(32))) << "AES-CCM is not ours to open";
  EXPECT_FALSE(RecordLayer::make(0x1301, Bytes(31), Bytes(32))) << "a secret of the wrong size";
}

// Reads smaller than a record get it in pieces, across calls.
TEST(TlsRecords, SmallReadsTakeARecordInPieces) {
  auto e = ends(0x1301);
  const std::string big = pattern(40000);
  ByteBuffer wire;
  ASSERT_TRUE(e.a->seal(bytes(big), wire));
  ASSERT_TRUE(e.a->seal(bytes("tail"), wire));
  EXPECT_EQ(drain(*e.b, wire, 1000), big + "tail");
  auto f = ends(0x1303);
  ByteBuffer one;
  ASSERT_TRUE(f.a->seal(bytes("bytewise"), one));
  EXPECT_EQ(drain(*f.b, one, 1), "bytewise");
}

// What the peer sent, what we read of it, and what went back: the alert
// that ended the connection, or "" when nothing did.
struct Case {
  const char* name;
  std::function<void(RecordLayer& peer, ByteBuffer& wire)> send;
  std::string expect;
  std::string back = "";
};

void inner(RecordLayer& peer, ByteBuffer& wire, unsigned char type, Bytes data, std::size_t padding = 0) {
  ASSERT_TRUE(peer.seal_inner(type, data, padding, wire));
}

void raw(ByteBuffer& wire, Bytes b) { wire.append(b.data(), b.size()); }

std::string fails(int reason) { return "|fail:" + std::to_string(reason); }

// The alert as the peer reads it.
std::string alert(int description) { return fails(SSL_AD_REASON_OFFSET + description); }

constexpr int kUnexpectedMessage = 10, kRecordOverflow = 22, kIllegalParameter = 47, kDecodeError = 50;

// Records on the wire, counted by their headers.
std::size_t records(const ByteBuffer& wire) {
  std::size_t n = 0;
  for (std::size_t at = 0; at + 5 <= wire.size(); ++n) at += 5 + (std::size_t{wire.data()[at + 3]} << 8 | wire.data()[at + 4]);
  return n;
}

// A handshake message of the given type and body length (zero-filled).
Bytes message(unsigned char type, std::size_t body) {
  Bytes m = {type, static_cast<unsigned char>(body >> 16), static_cast<unsigned char>(body >> 8),
             static_cast<unsigned char>(body)};
  m.resize(4 + body);
  return m;
}

// Short records go through one AES-GCM implementation and long ones through
// another: with the line moved to either end, the same records come out,
// byte for byte, and each side opens what the other sealed, across key
// updates. A record altered on the way fails on both.
TEST(TlsRecords, ShortAndLongRecordCiphersAgree) {
  const std::size_t all = std::numeric_limits<std::size_t>::max();
  for (std::uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    auto one = ends(suite), other = ends(suite);  // one: OpenSSL only; other: the short path only
    ASSERT_TRUE(one.a && other.a) << suite;
    for (RecordLayer* rl : {one.a.get(), one.b.get()}) rl->set_small_records_up_to(0);
    for (RecordLayer* rl : {other.a.get(), other.b.get()}) rl->set_small_records_up_to(all);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                          std::size_t{2047}, std::size_t{2048}, std::size_t{2049}, std::size_t{16384}}) {
      const std::string data = pattern(n) + "!";
      ByteBuffer w1, w2;
      ASSERT_TRUE(one.a->seal(bytes(data), w1));
      ASSERT_TRUE(other.a->seal(bytes(data), w2));
      ASSERT_EQ(std::string(w1.data(), w1.data() + w1.size()), std::string(w2.data(), w2.data() + w2.size()))
          << suite << " " << n;
      EXPECT_EQ(drain(*other.b, w1), data) << suite << " " << n;
      EXPECT_EQ(drain(*one.b, w2), data) << suite << " " << n;
      if (n == 2048) {
        ByteBuffer u1, u2;
        ASSERT_TRUE(one.a->seal_key_update(u1));
        ASSERT_TRUE(other.a->seal_key_update(u2));
        EXPECT_EQ(drain(*other.b, u1), "") << suite;
        EXPECT_EQ(drain(*one.b, u2), "") << suite;
      }
    }
    auto bad = ends(suite);
    bad.b->set_small_records_up_to(all);
    ByteBuffer wire;
    ASSERT_TRUE(bad.a->seal(bytes("short"), wire));
    wire.data()[wire.size() - 1] ^= 1;
    EXPECT_EQ(drain(*bad.b, wire), fails(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC)) << suite;
  }
}

TEST(TlsRecords, WhatAPeerPutsInARecord) {
  const Bytes ticket = {4, 0, 0, 4, 1, 2, 3, 4};
  const Bytes half = Bytes(ticket.begin(), ticket.begin() + 3);
  const std::vector<Case> cases = {
      {"padded data", [](auto& p, auto& w) { inner(p, w, 23, bytes("hello"), 10); }, "hello"},
      {"empty data record",
       [](auto& p, auto& w) {
         inner(p, w, 23, {});
         inner(p, w, 23, bytes("x"));
       },
       "x"},
      {"tickets are dropped",
       [&](auto& p, auto& w) {
         inner(p, w, 22, ticket);
         inner(p, w, 23, bytes("after"));
       },
       "after"},
      {"a ticket split across records",
       [&](auto& p, auto& w) {
         inner(p, w, 22, half);
         inner(p, w, 22, Bytes(ticket.begin() + 3, ticket.end()));
         inner(p, w, 23, bytes("after"));
       },
       "after"},
      {"close_notify ends the data",
       [](auto& p, auto& w) {
         inner(p, w, 23, bytes("bye"));
         inner(p, w, 21, {1, 0});
         inner(p, w, 23, bytes("late"));
       },
       "bye|eof"},
      {"user_canceled alone ends nothing",
       [](auto& p, auto& w) {
         inner(p, w, 21, {1, 90});
         inner(p, w, 23, bytes("on"));
       },
       "on"},
      {"a fatal alert", [](auto& p, auto& w) { inner(p, w, 21, {2, 42}); }, fails(SSL_AD_REASON_OFFSET + 42)},
      {"an alert cut short", [](auto& p, auto& w) { inner(p, w, 21, {2}); }, fails(SSL_R_INVALID_ALERT),
       alert(kDecodeError)},
      {"an alert too long", [](auto& p, auto& w) { inner(p, w, 21, {1, 0, 1, 0}); }, fails(SSL_R_INVALID_ALERT),
       alert(kDecodeError)},
      {"padding only", [](auto& p, auto& w) { inner(p, w, 0, {}, 5); }, fails(SSL_R_UNEXPECTED_MESSAGE),
       alert(kUnexpectedMessage)},
      {"unknown content type", [](auto& p, auto& w) { inner(p, w, 99, bytes("x")); }, fails(SSL_R_UNEXPECTED_RECORD),
       alert(kUnexpectedMessage)},
      {"an empty handshake record", [](auto& p, auto& w) { inner(p, w, 22, {}); }, fails(SSL_R_UNEXPECTED_RECORD),
       alert(kUnexpectedMessage)},
      {"key update of a bad value", [](auto& p, auto& w) { inner(p, w, 22, {24, 0, 0, 1, 2}); },
       fails(SSL_R_BAD_KEY_UPDATE), alert(kIllegalParameter)},
      {"key update of a bad size", [](auto& p, auto& w) { inner(p, w, 22, {24, 0, 0, 2, 0, 0}); },
       fails(SSL_R_BAD_KEY_UPDATE), alert(kDecodeError)},
      {"key update not at the record's end",
       [&](auto& p, auto& w) {
         Bytes b = {24, 0, 0, 1, 0};
         b.insert(b.end(), ticket.begin(), ticket.end());
         inner(p, w, 22, b);
       },
       fails(SSL_R_NOT_ON_RECORD_BOUNDARY), alert(kUnexpectedMessage)},
      {"other handshake messages", [](auto& p, auto& w) { inner(p, w, 22, {13, 0, 0, 0}); },
       fails(SSL_R_UNEXPECTED_MESSAGE), alert(kUnexpectedMessage)},
      // Nothing may come between the parts of a handshake message.
      {"data inside an unfinished handshake message",
       [&](auto& p, auto& w) {
         inner(p, w, 22, half);
         inner(p, w, 23, bytes("x"));
       },
       fails(SSL_R_MIXED_HANDSHAKE_AND_NON_HANDSHAKE_DATA), alert(kUnexpectedMessage)},
      {"an empty data record inside an unfinished handshake message",
       [&](auto& p, auto& w) {
         inner(p, w, 22, half);
         inner(p, w, 23, {});
       },
       fails(SSL_R_MIXED_HANDSHAKE_AND_NON_HANDSHAKE_DATA), alert(kUnexpectedMessage)},
      {"an alert inside an unfinished handshake message",
       [&](auto& p, auto& w) {
         inner(p, w, 22, half);
         inner(p, w, 21, {1, 90});
         inner(p, w, 22, Bytes(ticket.begin() + 3, ticket.end()));
         inner(p, w, 23, bytes("x"));
       },
       fails(SSL_R_MIXED_HANDSHAKE_AND_NON_HANDSHAKE_DATA), alert(kUnexpectedMessage)},
      {"close_notify inside an unfinished handshake message",
       [&](auto& p, auto& w) {
         inner(p, w, 22, half);
         inner(p, w, 21, {1, 0});
       },
       fails(SSL_R_MIXED_HANDSHAKE_AND_NON_HANDSHAKE_DATA), alert(kUnexpectedMessage)},
      {"a huge handshake message", [](auto& p, auto& w) { inner(p, w, 22, {4, 0x10, 0, 0}); },
       fails(SSL_R_EXCESSIVE_MESSAGE_SIZE), alert(kIllegalParameter)},
      // At most 2^14 bytes of content, its type and no padding beyond.
      {"a full record", [](auto& p, auto& w) { inner(p, w, 23, Bytes(16384, 'x')); }, std::string(16384, 'x')},
      {"too much plaintext", [](auto& p, auto& w) { inner(p, w, 23, Bytes(16385, 'x')); },
       fails(SSL_R_DATA_LENGTH_TOO_LONG), alert(kRecordOverflow)},
      {"a full record padded", [](auto& p, auto& w) { inner(p, w, 23, Bytes(16384, 'x'), 1); },
       fails(SSL_R_DATA_LENGTH_TOO_LONG), alert(kRecordOverflow)},
      {"too much handshake content",
       [](auto& p, auto& w) {
         Bytes two = message(4, 8000);
         const Bytes second = message(4, 16385 - two.size() - 4);
         two.insert(two.end(), second.begin(), second.end());
         inner(p, w, 22, two);
       },
       fails(SSL_R_DATA_LENGTH_TOO_LONG), alert(kRecordOverflow)},
      {"too much alert content",
       [](auto& p, auto& w) {
         Bytes big(16385);
         big[0] = 1;
         inner(p, w, 21, big);
       },
       fails(SSL_R_DATA_LENGTH_TOO_LONG), alert(kRecordOverflow)},
      {"a plaintext record", [](auto&, auto& w) { raw(w, {22, 3, 3, 0, 1, 1}); }, fails(SSL_R_UNEXPECTED_RECORD),
       alert(kUnexpectedMessage)},
      {"a record longer than allowed", [](auto&, auto& w) { raw(w, {23, 3, 3, 0x41, 0x01}); },
       fails(SSL_R_ENCRYPTED_LENGTH_TOO_LONG), alert(kRecordOverflow)},
      {"a record shorter than its tag", [](auto&, auto& w) { raw(w, {23, 3, 3, 0, 16}); }, fails(SSL_R_BAD_LENGTH),
       alert(kDecodeError)},
      {"a changed byte",
       [](auto& p, auto& w) {
         inner(p, w, 23, bytes("abc"));
         w.data()[6] ^= 1;
       },
       fails(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC), alert(20)},
      {"a record cut short waits for the rest",
       [](auto& p, auto& w) {
         inner(p, w, 23, bytes("ok"));
         inner(p, w, 23, bytes("abc"));
         w.shrink(1);
       },
       "ok|left:24"},
  };
  for (const auto& c : cases) {
    auto e = ends(0x1301);
    ByteBuffer wire, reply;
    c.send(*e.a, wire);
    EXPECT_EQ(drain(*e.b, wire, 65536, reply), c.expect) << c.name;
    EXPECT_EQ(drain(*e.a, reply), c.back) << c.name;
  }
}

// Records that give the reader nothing are taken up to a bound in a row,
// whatever their kind; one more ends the connection with
// unexpected_message. Data in between starts the count again.
TEST(TlsRecords, RecordsWithoutDataAreBounded) {
  const unsigned bound = RecordLayer::kMaxRecordsWithoutData;
  using Seal = std::function<void(RecordLayer&, ByteBuffer&)>;
  const struct {
    const char* name;
    Seal seal;
    int reason;
  } kinds[] = {
      {"empty data records", [](auto& p, auto& w) { inner(p, w, 23, {}); }, SSL_R_RECORD_TOO_SMALL},
      {"key update requests", [](auto& p, auto& w) { ASSERT_TRUE(p.seal_key_update(w)); },
       SSL_R_TOO_MANY_KEY_UPDATES},
      {"key updates", [](auto& p, auto& w) { ASSERT_TRUE(p.seal_key_update(w, false)); },
       SSL_R_TOO_MANY_KEY_UPDATES},
      {"tickets", [](auto& p, auto& w) { inner(p, w, 22, {4, 0, 0, 1, 0}); }, SSL_R_UNEXPECTED_MESSAGE},
      {"user_canceled alerts", [](auto& p, auto& w) { inner(p, w, 21, {1, 90}); }, SSL_R_TOO_MANY_WARN_ALERTS},
  };
  for (const auto& k : kinds) {
    // The bound, data, the bound again: all taken.
    auto e = ends(0x1303);
    ByteBuffer wire, nothing;
    for (int round = 0; round < 3; ++round) {
      for (unsigned i = 0; i < bound; ++i) k.seal(*e.a, wire);
      inner(*e.a, wire, 23, bytes("d"));
    }
    EXPECT_EQ(drain(*e.b, wire, 65536, nothing), "ddd") << k.name;
    EXPECT_TRUE(nothing.empty()) << k.name;
    // One more than the bound, of this kind after the others.
    auto f = ends(0x1303);
    ByteBuffer over, reply;
    for (unsigned i = 0; i < bound; ++i) kinds[i % std::size(kinds)].seal(*f.a, over);
    k.seal(*f.a, over);
    inner(*f.a, over, 23, bytes("late"));
    EXPECT_EQ(drain(*f.b, over, 65536, reply), fails(k.reason)) << k.name;
    EXPECT_EQ(drain(*f.a, reply), alert(kUnexpectedMessage)) << k.name;
  }
}

// A failure found here tells the peer with an alert before anything else
// is sent, and nothing is sealed after it.
TEST(TlsRecords, AFailureTellsThePeer) {
  auto e = ends(0x1301);
  ByteBuffer wire, reply;
  ASSERT_TRUE(e.a->seal(bytes("abc"), wire));
  wire.data()[wire.size() - 1] ^= 1;
  EXPECT_EQ(drain(*e.b, wire, 100, reply), fails(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC));
  EXPECT_EQ(drain(*e.a, reply), fails(SSL_AD_REASON_OFFSET + 20)) << "bad_record_mac";
  ByteBuffer more;
  EXPECT_FALSE(e.b->seal(bytes("x"), more));
  EXPECT_TRUE(more.empty());
}

// A key update asked for is answered ahead of our next data (not at once),
// and each side then reads and writes under the next keys.
TEST(TlsRecords, KeyUpdatesBothWays) {
  auto e = ends(0x1302);
  for (int round = 0; round < 3; ++round) {
    ByteBuffer ab, ba, a_reply;
    ASSERT_TRUE(e.a->seal_key_update(ab));
    ASSERT_TRUE(e.a->seal(bytes("one"), ab));
    EXPECT_EQ(drain(*e.b, ab, 100, ba), "one");
    EXPECT_TRUE(ba.empty()) << "the answer waits for b's data";
    ASSERT_TRUE(e.b->seal(bytes("two"), ba));
    EXPECT_EQ(records(ba), 2u) << "the answer, then the data";
    EXPECT_EQ(drain(*e.a, ba, 100, a_reply), "two");
    EXPECT_TRUE(a_reply.empty()) << "an answer is not answered";
    ByteBuffer again;
    ASSERT_TRUE(e.a->seal(bytes("three"), again));
    EXPECT_EQ(drain(*e.b, again), "three");
  }
}

// Many requests before our next data get one answer (RFC 8446 4.6.3): a
// peer cannot make us send a record per record it sends.
TEST(TlsRecords, ManyKeyUpdateRequestsGetOneAnswer) {
  for (std::uint16_t suite : {0x1301, 0x1302, 0x1303}) {
    auto e = ends(suite);
    ByteBuffer ab, ba;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(e.a->seal_key_update(ab));
    ASSERT_TRUE(e.a->seal(bytes("one"), ab));
    EXPECT_EQ(drain(*e.b, ab, 100, ba), "one") << suite;
    ASSERT_TRUE(e.b->seal(bytes("two"), ba));
    ASSERT_TRUE(e.b->seal(bytes("three"), ba));
    EXPECT_EQ(records(ba), 3u) << suite;
    EXPECT_EQ(drain(*e.a, ba), "twothree") << suite;
    ByteBuffer ab2, ba2;
    ASSERT_TRUE(e.a->seal(bytes("four"), ab2));
    EXPECT_EQ(drain(*e.b, ab2, 100, ba2), "four") << suite;
    ASSERT_TRUE(e.b->seal(bytes("five"), ba2));
    EXPECT_EQ(records(ba2), 1u) << "nothing more is owed";
    EXPECT_EQ(drain(*e.a, ba2), "five") << suite;
  }
}

// A reader with no room takes nothing yet; the record waits whole, and a
// read with room gets it.
TEST(TlsRecords, AReadWithoutRoom) {
  auto e = ends(0x1301);
  ByteBuffer wire, reply;
  ASSERT_TRUE(e.a->seal(bytes("abc"), wire));
  std::span<unsigned char> none;
  auto o = e.b->open({wire.data(), wire.size()}, none, reply);
  EXPECT_EQ(o.n, 0u);
  const std::size_t at = o.consumed;
  EXPECT_EQ(at, wire.size());
  o = e.b->open({}, none, reply);
  EXPECT_EQ(o.n, 0u);
  EXPECT_EQ(drain(*e.b, ByteBuffer(), 10), "abc");
  EXPECT_TRUE(reply.empty());
}

}  // namespace
}  // namespace peerexit::p2p::tls
