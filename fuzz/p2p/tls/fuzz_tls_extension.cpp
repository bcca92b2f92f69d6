// The peer's certificate is the first thing we parse from a stranger: the
// libp2p extension's DER, then whole certificates through the checks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/tls/cert.hpp"
#include "p2p/tls/extension.hpp"

using namespace peerexit::p2p::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto k = decode_signed_key(in)) {
    // What decodes must encode back to the same bytes (DER is canonical).
    auto again = encode_signed_key(*k);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  }
  (void)verify_certificate(in);
  return 0;
}
