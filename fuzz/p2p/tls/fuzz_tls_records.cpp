// TLS records after the handshake come from a stranger as much as the
// certificate did. The input scripts a peer holding the right keys: data
// records, key updates, tickets, alerts, records of any content type,
// length and padding, and raw bytes. We open them as they would come off
// the socket, in pieces whose sizes the input chooses, into reads whose
// size it chooses too, then the peer opens what we sent back.
//
// Beyond not crashing: what we read is always a prefix of the data the
// peer sealed (nothing made up, lost or reordered). On a script a
// well-behaved peer could send, all of it arrives and nothing fails; past
// the bound on records without data, the connection ends with
// unexpected_message after exactly the data before; and our next data
// record opens at the peer under the keys it expects.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "p2p/tls/records.hpp"

using namespace peerexit::p2p::tls;

namespace {

struct Input {
  const std::uint8_t* p;
  std::size_t left;
  std::uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  std::size_t two() { return std::size_t{byte()} << 8 | byte(); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, left);
    std::span<const std::uint8_t> s(p, n);
    p += n;
    left -= n;
    return s;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// What a well-behaved peer's records should give us.
struct Model {
  std::string data;      // data of every data record sealed, in order
  std::string expected;  // what we should read (valid scripts)
  unsigned without_data = 0;
  bool valid = true;   // nothing a well-behaved peer would not send
  bool bound = false;  // the records without data went past the bound
  bool closed = false;

  bool counts() const { return valid && !bound && !closed; }
  void data_record(std::span<const std::uint8_t> d) {
    data.append(d.begin(), d.end());
    if (!counts()) return;
    if (d.empty()) {
      nothing();
      return;
    }
    without_data = 0;
    expected.append(d.begin(), d.end());
  }
  void nothing() {
    if (counts() && ++without_data > RecordLayer::kMaxRecordsWithoutData) bound = true;
  }
};

void script(Input& in, RecordLayer& peer, ByteBuffer& wire, Model& m) {
  while (in.left > 0) {
    switch (in.byte() % 7) {
      case 0: {  // data, maybe padded
        const std::size_t n = in.two() % (RecordLayer::kMaxPlaintext + 1);
        const std::size_t padding = in.byte();
        auto d = in.take(n);
        if (d.size() + 1 + padding > RecordLayer::kMaxPlaintext + 1) m.valid = false;
        peer.seal_inner(23, d, padding, wire);
        m.data_record(d);
        break;
      }
      case 1:
        peer.seal_key_update(wire, (in.byte() & 1) != 0);
        m.nothing();
        break;
      case 2: {  // a ticket
        std::vector<unsigned char> t = {4, 0, 0, in.byte()};
        t.resize(4 + t[3], 0x5a);
        peer.seal_inner(22, t, 0, wire);
        m.nothing();
        break;
      }
      case 3: {  // user_canceled, or close_notify
        const bool close = (in.byte() & 1) != 0;
        const unsigned char alert[2] = {1, static_cast<unsigned char>(close ? 0 : 90)};
        peer.seal_inner(21, alert, 0, wire);
        m.nothing();
        if (close && m.counts()) m.closed = true;
        break;
      }
      case 4: {  // anything inside a record (no type 0: its content would be the data's own tail)
        const unsigned char type = std::max<unsigned char>(in.byte(), 1);
        const std::size_t padding = in.byte();
        auto d = in.take(in.two());
        if (peer.seal_inner(type, d, padding, wire) && type == 23) m.data.append(d.begin(), d.end());
        m.valid = false;
        break;
      }
      case 5: {  // raw bytes
        auto raw = in.take(in.byte());
        wire.append(raw.data(), raw.size());
        m.valid = false;
        break;
      }
      default: {  // data again, in a record of its own size
        auto d = in.take(1 + in.byte());
        if (d.empty()) break;  // the input ended
        peer.seal(d, wire);
        m.data_record(d);
        break;
      }
    }
  }
}

struct Read {
  std::string got;
  bool eof = false;
  int failure = 0;
};

// Opens `wire` as it arrives in pieces of the sizes given, into reads of
// `piece` bytes.
Read open_all(RecordLayer& rl, const ByteBuffer& wire, const std::vector<std::size_t>& arrivals, std::size_t piece,
              ByteBuffer& reply) {
  Read r;
  std::vector<unsigned char> out(piece);
  std::size_t at = 0, arrived = 0, next = 0;
  for (;;) {
    auto o = rl.open({wire.data() + at, arrived - at}, out, reply);
    check(o.n <= out.size() && o.consumed <= arrived - at);
    at += o.consumed;
    r.got.append(reinterpret_cast<const char*>(out.data()), o.n);
    r.eof = o.eof;
    r.failure = o.failure;
    if (o.failure != 0 || o.eof) break;
    if (o.n == 0 && o.consumed == 0) {
      if (arrived == wire.size()) break;
      arrived = std::min(wire.size(), arrived + arrivals[next++ % arrivals.size()]);
    }
  }
  return r;
}

bool bound_reason(int reason) {
  return reason == SSL_R_RECORD_TOO_SMALL || reason == SSL_R_TOO_MANY_KEY_UPDATES ||
         reason == SSL_R_TOO_MANY_WARN_ALERTS || reason == SSL_R_UNEXPECTED_MESSAGE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  static const std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303};
  const std::uint16_t suite = kSuites[in.byte() % 3];
  const std::size_t h = suite == 0x1302 ? 48 : 32;
  std::vector<unsigned char> s1(h, 1), s2(h, 2);
  auto peer = RecordLayer::make(suite, s2, s1);
  auto us = RecordLayer::make(suite, s1, s2);
  check(peer && us);
  std::vector<std::size_t> arrivals(1 + in.byte() % 8);
  for (auto& a : arrivals) a = 1 + in.two() % 20000;
  const std::size_t piece = 1 + in.two();

  ByteBuffer wire;
  Model m;
  script(in, *peer, wire, m);
  ByteBuffer reply;
  const Read r = open_all(*us, wire, arrivals, piece, reply);
  check(m.data.compare(0, r.got.size(), r.got) == 0);
  // The bound was passed while the script was valid; what came later is
  // never read.
  if (m.valid || m.bound) check(r.got == m.expected);
  if (m.valid && !m.bound) check(r.failure == 0 && r.eof == m.closed);
  if (m.bound) check(bound_reason(r.failure));

  // What we send back: our next data, behind an owed key update answer.
  static const unsigned char kBack[] = {'b', 'a', 'c', 'k'};
  const bool sealed = us->seal(RecordLayer::Piece(kBack, sizeof(kBack)), reply);
  check(sealed == (r.failure == 0));
  ByteBuffer ignored;
  const Read back = open_all(*peer, reply, {reply.size() + 1}, 65536, ignored);
  if (r.failure == 0) check(back.got == "back" && back.failure == 0);
  if (m.bound) check(back.failure == SSL_AD_REASON_OFFSET + SSL3_AD_UNEXPECTED_MESSAGE);
  return 0;
}
