#pragma once
// AES-GCM for short TLS records, with nettle. OpenSSL's EVP layer spends
// some 2,000 instructions per record on parameter lookups (setting the
// nonce, getting or checking the tag) before any byte is encrypted; a
// yamux window update or a short HTTP answer costs several times its own
// encryption. nettle has no such layer. OpenSSL's stitched AES-GCM stays
// faster per byte, so long records keep going through it: the output is
// the same either way, as both implement the same AEAD.
#include <cstddef>

#include <nettle/aes.h>
#include <nettle/gcm.h>

namespace peerexit::p2p::tls {

class SmallGcm {
 public:
  static constexpr std::size_t kNonce = 12;
  static constexpr std::size_t kTag = 16;

  SmallGcm() = default;
  ~SmallGcm() { clear(); }
  SmallGcm(const SmallGcm&) = delete;
  SmallGcm& operator=(const SmallGcm&) = delete;

  // An AES-128 or AES-256 key (16 or 32 bytes); any other length leaves
  // the object without a key.
  void set_key(const unsigned char* key, std::size_t len);
  bool has_key() const { return block_ != nullptr; }
  // Wipes the key.
  void clear();

  // Encrypts `n` bytes at `data` in place and writes the tag; only with a
  // key.
  void seal(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len, unsigned char* data,
            std::size_t n, unsigned char* tag);
  // Decrypts `n` bytes from `in` to `out` (which may be `in`); false when
  // the tag does not match, and then `out` holds no meaning.
  bool open(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len, const unsigned char* in,
            std::size_t n, unsigned char* out, const unsigned char* tag);

 private:
  // Starts a record: the nonce and the additional data.
  void start(const unsigned char* nonce, const unsigned char* aad, std::size_t aad_len);

  union Aes {
    aes128_ctx aes128;
    aes256_ctx aes256;
  };
  Aes aes_{};
  nettle_cipher_func* block_ = nullptr;  // AES-128 or AES-256 on aes_
  gcm_key key_{};
  gcm_ctx gcm_{};
};

}  // namespace peerexit::p2p::tls
