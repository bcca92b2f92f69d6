#pragma once
// The handshake's application traffic secrets, caught as OpenSSL derives
// them, for the record layer that takes over after the handshake.
#include <cstddef>

#include <openssl/ssl.h>

namespace peerexit::p2p::tls {

struct TrafficSecrets {
  unsigned char client[64];
  unsigned char server[64];
  std::size_t client_len = 0;
  std::size_t server_len = 0;
  ~TrafficSecrets() {
    OPENSSL_cleanse(client, sizeof(client));
    OPENSSL_cleanse(server, sizeof(server));
  }
};

// Makes connections of `ctx` hand their secrets to the TrafficSecrets
// attached to them (connections without one are left alone).
void watch_secrets(SSL_CTX* ctx);
// Where `ssl`'s secrets go from now on; null to stop.
void attach_secrets(SSL* ssl, TrafficSecrets* keep);

}  // namespace peerexit::p2p::tls
