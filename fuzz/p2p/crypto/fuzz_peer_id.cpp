// Peer ID text forms and multihash/CID decoding: no crash on any input,
// and accepted IDs print back to texts that parse to the same ID.
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "p2p/crypto/peer_id.hpp"

using peerexit::p2p::PeerId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = PeerId::parse(text)) {
    check(PeerId::parse(id->to_string()) == *id);
    check(PeerId::parse(id->to_cid_string()) == *id);
  }
  if (auto id = PeerId::from_bytes({data, size})) {
    check(PeerId::parse(id->to_string()) == *id);
    (void)id->extract_public_key();
  }
  return 0;
}
