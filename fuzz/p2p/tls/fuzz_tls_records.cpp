// TLS records after the handshake come from a stranger as much as the
// certificate did. The input scripts a peer holding the right keys: records
// of any content type, length and padding, key updates and raw bytes; we
// open them with reads of varying sizes, and open our answers in turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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
  std::span<const std::uint8_t> take(std::size_t n) {
    n = n < left ? n : left;
    std::span<const std::uint8_t> s(p, n);
    p += n;
    left -= n;
    return s;
  }
};

void drain(RecordLayer& rl, const ByteBuffer& wire, std::size_t piece, ByteBuffer& reply) {
  std::vector<unsigned char> out(piece);
  std::size_t at = 0;
  for (;;) {
    auto o = rl.open({wire.data() + at, wire.size() - at}, out, reply);
    if (o.n > out.size() || o.consumed > wire.size() - at) std::abort();
    at += o.consumed;
    if (o.failure != 0 || o.eof || (o.n == 0 && o.consumed == 0)) return;
  }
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
  if (!peer || !us) std::abort();
  ByteBuffer wire;
  const std::size_t piece = 1 + (in.byte() << 8 | in.byte());
  while (in.left > 0) {
    switch (in.byte() % 3) {
      case 0: {
        const std::uint8_t type = in.byte();
        const std::size_t padding = in.byte();
        const std::size_t n = in.byte() << 8 | in.byte();
        peer->seal_inner(type, in.take(n), padding, wire);
        break;
      }
      case 1: {
        auto raw = in.take(in.byte());
        wire.append(raw.data(), raw.size());
        break;
      }
      default:
        peer->seal_key_update(wire);
        break;
    }
  }
  ByteBuffer reply, ignored;
  drain(*us, wire, piece, reply);
  drain(*peer, reply, 65536, ignored);
  return 0;
}
