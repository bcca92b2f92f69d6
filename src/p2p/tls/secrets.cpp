#include "p2p/tls/secrets.hpp"

#include <string_view>

namespace peerexit::p2p::tls {
namespace {

int secrets_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
  std::string_view hex = l.substr(l.rfind(' ') + 1);
  *out_len = 0;
  if (hex.size() % 2 != 0 || hex.size() / 2 > sizeof(keep->client)) return;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  *out_len = hex.size() / 2;
}

}  // namespace

void watch_secrets(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, keep_secret); }

void attach_secrets(SSL* ssl, TrafficSecrets* keep) { SSL_set_ex_data(ssl, secrets_index(), keep); }

}  // namespace peerexit::p2p::tls
