/*
 * Hashes data piece by piece through one OpenSSL digest context and returns the result as
 * lowercase hex. Pieces are fed in stream order, then the digest is read once at the end.
 */
#pragma once
// SHA-256 of streamed test data, as a hex text (what the test peers report).
#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace peerexit::e2e {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  void update(std::string_view d) { update(d.data(), d.size()); }
  // Finishes the context, so no update or second call may follow.
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d, &len);
    static const char* x = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      // High half first: byte 0xa7 gives "a7".
      out += x[d[i] >> 4];
      out += x[d[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace peerexit::e2e
