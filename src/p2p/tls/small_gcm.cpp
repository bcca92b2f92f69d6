/*
 * Encrypts and decrypts single records with nettle's AES-GCM. set_key() prepares the AES and GCM
 * keys once; each seal() or open() then runs start() for a fresh nonce and header, processes the
 * data and computes the tag. The working state in gcm_ is shared by both, so one object handles
 * one record at a time.
 */
#include "p2p/tls/small_gcm.hpp"

#include <cstdint>

#include <openssl/crypto.h>

namespace peerexit::p2p::tls {
namespace {

// nettle's block functions with the generic signature GCM calls through.
void encrypt128(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
  aes128_encrypt(static_cast<const aes128_ctx*>(ctx), n, dst, src);
}

void encrypt256(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
  aes256_encrypt(static_cast<const aes256_ctx*>(ctx), n, dst, src);
}

}  // namespace

// block_ is set only for an accepted length, so it also serves as the mark that a key is present.
void SmallGcm::set_key(const unsigned char* key, std::size_t len) {
  clear();
  if (len == 16) {
    aes128_set_encrypt_key(&aes_.aes128, key);
    block_ = encrypt128;
  } else if (len == 32) {
    aes256_set_encrypt_key(&aes_.aes256, key);
    block_ = encrypt256;
  } else {
    return;
  }
  // Derives the hashing key by encrypting with AES, so the AES key must already be set.
  gcm_set_key(&key_, &aes_, block_);
}

void SmallGcm::clear() {
  OPENSSL_cleanse(&aes_, sizeof(aes_));
  OPENSSL_cleanse(&key_, sizeof(key_));
  OPENSSL_cleanse(&gcm_, sizeof(gcm_));
  block_ = nullptr;
}

// gcm_set_iv resets the state left by the last record. Additional data must go in before any
// message data.
void SmallGcm::start(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len) {
  gcm_set_iv(&gcm_, &key_, kNonce, nonce);
  gcm_update(&gcm_, &key_, aad_len, aad);
}

void SmallGcm::seal(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len, unsigned char* data,
                    std::size_t n, unsigned char* tag) {
  if (block_ == nullptr) return;
  start(nonce, aad, aad_len);
  gcm_encrypt(&gcm_, &key_, &aes_, block_, n, data, data);
  gcm_digest(&gcm_, &key_, &aes_, block_, kTag, tag);
}

bool SmallGcm::open(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len,
                    const unsigned char* in, std::size_t n, unsigned char* out, const unsigned char* tag) {
  if (block_ == nullptr) return false;
  unsigned char mine[kTag];
  start(nonce, aad, aad_len);
  gcm_decrypt(&gcm_, &key_, &aes_, block_, n, out, in);
  gcm_digest(&gcm_, &key_, &aes_, block_, kTag, mine);
  // Compares in constant time, so timing does not show how many bytes matched.
  return CRYPTO_memcmp(mine, tag, kTag) == 0;
}

}  // namespace peerexit::p2p::tls
