// Identify messages, deltas, signed envelopes and peer records come from
// the peer: none of them may crash the decoder, and what decodes must
// survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/identify/message.hpp"

using namespace peerexit::p2p::identify;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  Message m;
  if (decode_into(in, m)) {
    Message again;
    if (!decode_into(encode(m), again)) std::abort();
    if (again.protocols != m.protocols || again.agent_version != m.agent_version ||
        again.listen_addrs != m.listen_addrs || again.signed_peer_record != m.signed_peer_record) {
      std::abort();
    }
    if (m.signed_peer_record) (void)open_signed_record(*m.signed_peer_record);
  }
  (void)decode_delta(in);
  (void)open_signed_record(in);
  if (auto r = decode_record(in)) {
    auto back = decode_record(encode_record(*r));
    if (!back || back->peer != r->peer || back->seq != r->seq || back->addrs != r->addrs) std::abort();
  }
  return 0;
}
