// Key protobufs from the network (identify, TLS certificate extension):
// no crash or leak on any input, and accepted keys re-encode stably.
#include <cstdint>
#include <span>

#include <openssl/err.h>

#include "p2p/crypto/keys.hpp"
#include "fuzz_check.hpp"
#include "p2p/crypto/peer_id.hpp"

using peerexit::crypto::PrivateKey;
using peerexit::crypto::PublicKey;
using peerexit::p2p::PeerId;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  if (auto pub = PublicKey::unmarshal(in)) {
    const auto pb = pub->marshal();
    auto again = PublicKey::unmarshal(pb);
    check(again.has_value());
    check(again->marshal() == pb);
    const auto id = PeerId::from_public_key(*pub);
    check(id.matches(*again));
    auto parsed = PeerId::parse(id.to_string());
    check(parsed.has_value() && *parsed == id);
    // Verification of garbage must fail cleanly, not crash.
    (void)pub->verify(in, in.first(size < 72 ? size : 72));
  }
  // RSA keys in the input are slow to check; other types are cheap.
  if (auto priv = PrivateKey::unmarshal(in)) {
    auto again = PrivateKey::unmarshal(priv->marshal());
    check(again.has_value());
    check(again->public_key() == priv->public_key());
  }
  check(ERR_peek_error() == 0);
  return 0;
}
