#pragma once
// What the TLS stream tests share: a fresh identity, and bytes whose order
// shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "p2p/tls/transport.hpp"

namespace peerexit::p2p::tls::fixtures {

inline std::shared_ptr<Identity> identity() {
  auto k = crypto::PrivateKey::generate(crypto::KeyType::Ed25519);
  auto id = Identity::make(*k);
  EXPECT_TRUE(id) << id.error().text();
  return *id;
}

// A lost, doubled or swapped piece breaks the pattern.
inline std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

}  // namespace peerexit::p2p::tls::fixtures
