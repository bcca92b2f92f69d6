#include "p2p/tls/secrets.hpp"

#include <cstring>
#include <string_view>

#include <openssl/crypto.h>

#include "multiformats/multibase.hpp"

namespace peerexit::p2p::tls {
namespace {

int secrets_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The library hands the handshake's secrets out only as key-log lines
// ("<label> <client random> <secret>", hex): the two application traffic
// secrets are kept for the record layer, in memory only, and nothing is
// written anywhere.
void keep_secret(const SSL* ssl, const char* line) {
  auto* keep = static_cast<TrafficSecrets*>(SSL_get_ex_data(ssl, secrets_index()));
  if (keep == nullptr) return;
  std::string_view l(line);
  unsigned char* out = nullptr;
  std::size_t* out_len = nullptr;
  if (l.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    out = keep->client;
    out_len = &keep->client_len;
  } else if (l.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    out = keep->server;
    out_len = &keep->server_len;
  } else {
    return;
  }
  *out_len = 0;
  auto secret = multiformats::hex_decode(l.substr(l.rfind(' ') + 1));
  if (!secret) return;
  if (secret->size() <= sizeof(keep->client)) {
    std::memcpy(out, secret->data(), secret->size());
    *out_len = secret->size();
  }
  OPENSSL_cleanse(secret->data(), secret->size());
}

}  // namespace

void watch_secrets(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, keep_secret); }

void attach_secrets(SSL* ssl, TrafficSecrets* keep) { SSL_set_ex_data(ssl, secrets_index(), keep); }

}  // namespace peerexit::p2p::tls
