#include "p2p/tls/small_gcm.hpp"

#include <openssl/crypto.h>

namespace peerexit::p2p::tls {

void SmallGcm::set_key(const unsigned char* key, std::size_t len) {
  clear();
  if (len == 16) {
    gcm_aes128_set_key(&ctx_.aes128, key);
  } else if (len == 32) {
    gcm_aes256_set_key(&ctx_.aes256, key);
  } else {
    return;
  }
  key_len_ = len;
}

void SmallGcm::clear() {
  OPENSSL_cleanse(&ctx_, sizeof(ctx_));
  key_len_ = 0;
}

void SmallGcm::seal(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len, unsigned char* data,
                    std::size_t n, unsigned char* tag) {
  if (key_len_ == 16) {
    gcm_aes128_set_iv(&ctx_.aes128, kNonce, nonce);
    gcm_aes128_update(&ctx_.aes128, aad_len, aad);
    gcm_aes128_encrypt(&ctx_.aes128, n, data, data);
    gcm_aes128_digest(&ctx_.aes128, kTag, tag);
  } else if (key_len_ == 32) {
    gcm_aes256_set_iv(&ctx_.aes256, kNonce, nonce);
    gcm_aes256_update(&ctx_.aes256, aad_len, aad);
    gcm_aes256_encrypt(&ctx_.aes256, n, data, data);
    gcm_aes256_digest(&ctx_.aes256, kTag, tag);
  }
}

bool SmallGcm::open(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len,
                    const unsigned char* in, std::size_t n, unsigned char* out, const unsigned char* tag) {
  unsigned char mine[kTag];
  if (key_len_ == 16) {
    gcm_aes128_set_iv(&ctx_.aes128, kNonce, nonce);
    gcm_aes128_update(&ctx_.aes128, aad_len, aad);
    gcm_aes128_decrypt(&ctx_.aes128, n, out, in);
    gcm_aes128_digest(&ctx_.aes128, kTag, mine);
  } else if (key_len_ == 32) {
    gcm_aes256_set_iv(&ctx_.aes256, kNonce, nonce);
    gcm_aes256_update(&ctx_.aes256, aad_len, aad);
    gcm_aes256_decrypt(&ctx_.aes256, n, out, in);
    gcm_aes256_digest(&ctx_.aes256, kTag, mine);
  } else {
    return false;
  }
  return CRYPTO_memcmp(mine, tag, kTag) == 0;
}

}  // namespace peerexit::p2p::tls
