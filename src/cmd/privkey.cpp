#include "cmd/privkey.hpp"

namespace peerexit::cmd {

Result<crypto::PrivateKey> generatePrivKey() {
  auto key = crypto::PrivateKey::generate_rsa(2048);
  if (!key) return fail(std::move(key.error()));
  // The libp2p key is made from the PKCS #1 encoding, so what the host
  // signs with is exactly what that encoding holds.
  const auto der = key->rsa_pkcs1_der();
  return crypto::PrivateKey::from_rsa_pkcs1_der(der);
}

}  // namespace peerexit::cmd
