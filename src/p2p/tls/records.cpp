/*
 * Seals and opens TLS 1.3 records once the handshake is over, keeping for each direction a secret,
 * the keys made from it and a record counter. make() derives the first keys. open() checks a
 * record's header, then open_next() decrypts it, strips the padding and routes the content: data
 * to the caller, handshake messages and alerts to their handlers. seal() cuts data into records
 * that seal_parts() encrypts. failure_ and closed_ are shared by both directions, so an error met
 * while opening also stops sealing. The counters feed the nonces, so sealed records must be sent
 * in the order they were made.
 */
#include "p2p/tls/records.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

namespace peerexit::p2p::tls {
namespace {

// Each protected record shows type 23 in its clear header. The real type, one of these three, is
// encrypted behind the content.
constexpr unsigned char kApplicationData = 23;
constexpr unsigned char kHandshake = 22;
constexpr unsigned char kAlert = 21;

// Handshake message types, the first byte of a message's four-byte header. on_handshake() ends the
// connection on a type other than these two.
constexpr unsigned char kNewSessionTicket = 4;
constexpr unsigned char kKeyUpdate = 24;

// Alert descriptions we send or act on.
constexpr unsigned char kCloseNotify = 0;
constexpr unsigned char kUnexpectedMessage = 10;
constexpr unsigned char kBadRecordMac = 20;
// An alert description, unrelated to content type 22: the two number spaces overlap.
constexpr unsigned char kRecordOverflow = 22;
constexpr unsigned char kIllegalParameter = 47;
constexpr unsigned char kDecodeError = 50;
constexpr unsigned char kInternalError = 80;
constexpr unsigned char kUserCanceled = 90;

// Post-handshake messages are small; a peer announcing more is not
// buffered for.
constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;

// HKDF-Expand-Label(secret, label, "", len) for len up to the hash's size:
// one HMAC block (RFC 8446 7.1, RFC 5869).
bool expand_label(const EVP_MD* md, const unsigned char* secret, std::size_t secret_len, std::string_view label,
                  unsigned char* out, std::size_t len) {
  constexpr std::string_view kPrefix = "tls13 ";
  // Sized for the longest label let in: two length bytes, the label's length, the 6-byte prefix,
  // 32 label bytes, an empty context's length and the block number.
  unsigned char info[2 + 1 + 6 + 32 + 1 + 1];
  // A single HMAC yields at most the hash's size, so a longer output would need a second block.
  if (label.size() > 32 || len > static_cast<std::size_t>(EVP_MD_get_size(md))) return false;
  std::size_t k = 0;
  // For "key" and 16 bytes, info becomes 00 10, 09, "tls13 key", 00, 01: 14 bytes in all.
  info[k++] = static_cast<unsigned char>(len >> 8);
  info[k++] = static_cast<unsigned char>(len);
  info[k++] = static_cast<unsigned char>(kPrefix.size() + label.size());
  std::memcpy(info + k, kPrefix.data(), kPrefix.size());
  k += kPrefix.size();
  std::memcpy(info + k, label.data(), label.size());
  k += label.size();
  info[k++] = 0;  // no context
  info[k++] = 1;  // the first (and only) block
  unsigned char block[EVP_MAX_MD_SIZE];
  unsigned int block_len = 0;
  const bool ok = HMAC(md, secret, static_cast<int>(secret_len), info, k, block, &block_len) != nullptr;
  if (ok) std::memcpy(out, block, len);
  OPENSSL_cleanse(block, sizeof(block));
  return ok;
}

}  // namespace

// Each secret must be exactly as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384.
// On a late failure the unique_ptr destroys the half-built object, which frees its contexts and
// wipes its secrets.
std::unique_ptr<RecordLayer> RecordLayer::make(std::uint16_t suite, std::span<const unsigned char> read_secret,
                                               std::span<const unsigned char> write_secret) {
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* md = nullptr;
  std::size_t key_len = 0;
  switch (suite) {
    case 0x1301:
      cipher = EVP_aes_128_gcm();
      md = EVP_sha256();
      key_len = 16;
      break;
    case 0x1302:
      cipher = EVP_aes_256_gcm();
      md = EVP_sha384();
      key_len = 32;
      break;
    case 0x1303:
      cipher = EVP_chacha20_poly1305();
      md = EVP_sha256();
      key_len = 32;
      break;
    default:
      return nullptr;
  }
  if (cipher == nullptr || md == nullptr) return nullptr;
  const auto hash_len = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (read_secret.size() != hash_len || write_secret.size() != hash_len || hash_len > 64) return nullptr;
  std::unique_ptr<RecordLayer> rl(new RecordLayer(cipher, md, key_len));
  rl->read_.ctx = EVP_CIPHER_CTX_new();
  rl->write_.ctx = EVP_CIPHER_CTX_new();
  if (rl->read_.ctx == nullptr || rl->write_.ctx == nullptr) return nullptr;
  std::memcpy(rl->read_.secret.data(), read_secret.data(), hash_len);
  std::memcpy(rl->write_.secret.data(), write_secret.data(), hash_len);
  if (!rl->set_keys(rl->read_, false) || !rl->set_keys(rl->write_, true)) return nullptr;
  return rl;
}

// Leaves the contexts null and the keys unset; make() completes the object before handing it out.
RecordLayer::RecordLayer(const EVP_CIPHER* cipher, const EVP_MD* md, std::size_t key_len)
    : cipher_(cipher), md_(md), key_len_(key_len), hash_len_(static_cast<std::size_t>(EVP_MD_get_size(md))) {}

// EVP_CIPHER_CTX_free accepts null, so this also serves an object whose contexts could not be
// allocated. The SmallGcm members wipe themselves.
RecordLayer::~RecordLayer() {
  EVP_CIPHER_CTX_free(read_.ctx);
  EVP_CIPHER_CTX_free(write_.ctx);
  OPENSSL_cleanse(read_.secret.data(), read_.secret.size());
  OPENSSL_cleanse(write_.secret.data(), write_.secret.size());
}

// Derives the key and the IV from the direction's current secret and loads them. The context keeps
// cipher and key from here on, so sealing and opening a record pass it only a fresh nonce.
bool RecordLayer::set_keys(Direction& d, bool encrypt) {
  unsigned char key[32];
  bool ok = expand_label(md_, d.secret.data(), hash_len_, "key", key, key_len_) &&
            expand_label(md_, d.secret.data(), hash_len_, "iv", d.iv.data(), d.iv.size()) &&
            EVP_CipherInit_ex(d.ctx, cipher_, nullptr, key, nullptr, encrypt ? 1 : 0) == 1;
  // SmallGcm handles AES-GCM only. Under ChaCha20-Poly1305 it stays without a key, and has_key()
  // then sends records of every size through OpenSSL.
  if (ok && EVP_CIPHER_get_mode(cipher_) == EVP_CIPH_GCM_MODE) {
    d.small.set_key(key, key_len_);
  } else {
    d.small.clear();
  }
  OPENSSL_cleanse(key, sizeof(key));
  // Numbering restarts with each key. The peer does the same, so a count carried over would give
  // nonces that do not match.
  d.seq = 0;
  return ok;
}

// Replaces the secret with one derived from it, then rekeys. The step is one way: the old secret
// is overwritten, so records under the old keys must be dealt with first.
bool RecordLayer::update_secret(Direction& d, bool encrypt) {
  unsigned char next[64];
  const bool ok = expand_label(md_, d.secret.data(), hash_len_, "traffic upd", next, hash_len_);
  if (ok) std::memcpy(d.secret.data(), next, hash_len_);
  OPENSSL_cleanse(next, sizeof(next));
  return ok && set_keys(d, encrypt);
}

void RecordLayer::nonce(const Direction& d, unsigned char* out) const {
  std::memcpy(out, d.iv.data(), d.iv.size());
  // XORs the counter, big-endian, into the last 8 of the 12 bytes. With seq 0x0102, out[11] takes
  // 02 and out[10] takes 01; the first four bytes stay the IV's own.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(d.seq >> (8 * i));
}

// Goes straight to seal_record(), so unlike seal() it does not look at failure_ or closed_.
bool RecordLayer::seal_inner(unsigned char type, std::span<const unsigned char> data, std::size_t padding,
                             ByteBuffer& into) {
  return seal_record(type, data.data(), data.size(), into, padding);
}

bool RecordLayer::seal_record(unsigned char type, const unsigned char* data, std::size_t n, ByteBuffer& into,
                              std::size_t padding) {
  const Piece one(data, n);
  return seal_parts(type, &one, 1, into, padding);
}

namespace {

// Source of padding for records encrypted piece by piece; its size is also the most padding
// seal_parts() will add.
constexpr unsigned char kZeros[256] = {};

// The pieces, the content type and the padding, one after another at `at`.
void gather_inner(const RecordLayer::Piece* parts, std::size_t count, unsigned char type, std::size_t padding,
                  unsigned char* at) {
  for (std::size_t i = 0; i < count; ++i) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (parts[i].empty()) continue;
    std::memcpy(at, parts[i].data(), parts[i].size());
    at += parts[i].size();
  }
  *at = type;
  if (padding != 0) std::memset(at + 1, 0, padding);
}

}  // namespace

// Appends one whole record to `into`, or nothing on failure. The three paths below differ only in
// how the bytes reach the cipher; header, nonce and layout are common to them.
bool RecordLayer::seal_parts(unsigned char type, const Piece* parts, std::size_t count, ByteBuffer& into,
                             std::size_t padding) {
  static constexpr std::size_t kGatherUpTo = 2048;
  padding = std::min(padding, sizeof(kZeros));
  std::size_t n = 0;
  for (std::size_t i = 0; i < count; ++i) n += parts[i].size();
  // Five data bytes without padding give 5 + 1 + 0 + 16 = 22, and with the header 27 bytes in
  // `into`.
  const std::size_t len = n + 1 + padding + kTag;
  // The header has only 16 bits for the length.
  if (len > 0xffff) return false;
  unsigned char* p = into.grow(kHeader + len);
  // The header is authenticated as additional data, so it must be complete before encryption
  // starts. The version bytes stay 3, 3 in TLS 1.3.
  p[0] = kApplicationData;
  p[1] = 3;
  p[2] = 3;
  p[3] = static_cast<unsigned char>(len >> 8);
  p[4] = static_cast<unsigned char>(len);
  unsigned char iv[12];
  nonce(write_, iv);
  unsigned char* inner = p + kHeader;
  unsigned char* tag = p + kHeader + len - kTag;
  const bool small = write_.small.has_key() && len - kTag <= small_up_to_;
  EVP_CIPHER_CTX* ctx = write_.ctx;
  int outl = 0;
  bool ok = true;
  if (small) {
    gather_inner(parts, count, type, padding, inner);
    write_.small.seal(iv, p, kHeader, inner, len - kTag, tag);
  } else if (len - kTag <= kGatherUpTo) {
    // Small records (yamux headers, window updates, short answers) are
    // gathered and encrypted in place: each call into the cipher costs more
    // than copying them.
    gather_inner(parts, count, type, padding, inner);
    ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &outl, p, kHeader) == 1 &&
         EVP_CipherUpdate(ctx, inner, &outl, inner, static_cast<int>(len - kTag)) == 1;
  } else {
    // Long records are encrypted from the caller's pieces directly into the send buffer. Both
    // ciphers work as streams, so each update writes as many bytes as it reads and `at` can
    // advance by the piece's size.
    ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 1) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &outl, p, kHeader) == 1;
    unsigned char* at = inner;
    for (std::size_t i = 0; ok && i < count; ++i) {
      if (parts[i].empty()) continue;
      ok = EVP_CipherUpdate(ctx, at, &outl, parts[i].data(), static_cast<int>(parts[i].size())) == 1;
      at += parts[i].size();
    }
    ok = ok && EVP_CipherUpdate(ctx, at, &outl, &type, 1) == 1 &&
         (padding == 0 || EVP_CipherUpdate(ctx, at + 1, &outl, kZeros, static_cast<int>(padding)) == 1);
  }
  if (ok && !small)
    ok = EVP_CipherFinal_ex(ctx, tag, &outl) == 1 && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, tag) == 1;
  if (!ok) {
    // Errors left in the thread's queue could be taken for those of a later SSL call.
    ERR_clear_error();
    into.shrink(kHeader + len);
    return false;
  }
  // Counted only after success: a record that was taken back never reaches the peer, so its number
  // is still free.
  ++write_.seq;
  return true;
}

// Needs len of at least kTag, or the subtractions wrap; open() has checked that. Plaintext is
// written to `out` before the tag is verified, so on false the caller must ignore those bytes.
bool RecordLayer::open_record(const unsigned char* rec, std::size_t len, unsigned char* out) {
  unsigned char iv[12];
  nonce(read_, iv);
  if (read_.small.has_key() && len - kTag <= small_up_to_)
    return read_.small.open(iv, rec, kHeader, rec + kHeader, len - kTag, out, rec + kHeader + len - kTag);
  unsigned char tag[kTag];
  // The control call takes a non-const pointer, and the record is const.
  std::memcpy(tag, rec + kHeader + len - kTag, kTag);
  EVP_CIPHER_CTX* ctx = read_.ctx;
  int outl = 0;
  const bool ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, 0) == 1 &&
                  EVP_CipherUpdate(ctx, nullptr, &outl, rec, kHeader) == 1 &&
                  EVP_CipherUpdate(ctx, out, &outl, rec + kHeader, static_cast<int>(len - kTag)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag) == 1 &&
                  EVP_CipherFinal_ex(ctx, out + len - kTag, &outl) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// Keeps the first reason and ignores later ones. failure_ is set before the alert is sealed, which
// works because seal_record() does not check it.
void RecordLayer::fail(int reason, unsigned char alert, ByteBuffer& reply) {
  if (failure_ != 0) return;
  failure_ = reason;
  if (closed_ || alert == 0) return;
  // Fatal alerts are best effort: the connection ends either way.
  const unsigned char body[2] = {2, alert};
  seal_record(kAlert, body, sizeof(body), reply);
  closed_ = true;
}

RecordLayer::Opened RecordLayer::open(std::span<const unsigned char> in, std::span<unsigned char> out,
                                      ByteBuffer& reply) {
  Opened r;
  // Bytes left over from an earlier record come first, before new input is looked at, to keep the
  // stream in order. While some remain, plain_ must not be reused, so the call ends here.
  if (plain_head_ < plain_end_) {
    const std::size_t k = std::min(out.size(), plain_end_ - plain_head_);
    if (k > 0) std::memcpy(out.data(), plain_.get() + plain_head_, k);
    plain_head_ += k;
    r.n = k;
    if (plain_head_ < plain_end_) return r;
  }
  while (!eof_ && failure_ == 0) {
    const std::size_t rest = in.size() - r.consumed;
    if (rest < kHeader) break;
    const unsigned char* rec = in.data() + r.consumed;
    // The length is big-endian: 01 23 means 291 bytes after the header.
    const std::size_t len = std::size_t{rec[3]} << 8 | rec[4];
    if (rec[0] != kApplicationData) {
      fail(SSL_R_UNEXPECTED_RECORD, kUnexpectedMessage, reply);
    } else if (len > kMaxRecord - kHeader) {
      // Length and type are judged from the header alone, so a bad record fails at once rather
      // than after its body has arrived. Accepted lengths run from 17, a type byte and a tag, to
      // 16640.
      fail(SSL_R_ENCRYPTED_LENGTH_TOO_LONG, kRecordOverflow, reply);
    } else if (len < kTag + 1) {
      fail(SSL_R_BAD_LENGTH, kDecodeError, reply);
    }
    if (failure_ != 0 || rest < kHeader + len) break;
    // A record that does not fit waits for the reader to come back with
    // room for it.
    if (out.size() - r.n < len - kTag && r.n > 0) break;
    if (!open_next(rec, len, out, r, reply)) break;
  }
  // The end is not reported while held data is still to be read.
  r.eof = eof_ && plain_head_ == plain_end_;
  r.failure = failure_;
  return r;
}

bool RecordLayer::open_next(const unsigned char* rec, std::size_t len, std::span<unsigned char> out, Opened& r,
                            ByteBuffer& reply) {
  const std::size_t inner = len - kTag;
  const std::size_t room = out.size() - r.n;
  // Judged on the inner length, type and padding included. With room for 100 bytes and 100 bytes
  // of content, inner is at least 101, so the record takes the detour through plain_ though its
  // content fits.
  const bool direct = room >= inner;
  unsigned char* dst = out.data() + r.n;
  if (!direct) {
    if (!plain_) plain_ = std::make_unique_for_overwrite<unsigned char[]>(kMaxRecord);
    dst = plain_.get();
  }
  if (!open_record(rec, len, dst)) {
    fail(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, kBadRecordMac, reply);
    return false;
  }
  r.consumed += kHeader + len;
  // Must come before the content is handled: a key update in this record resets the counter to 0,
  // and a later increment would spoil the new key's first nonce.
  ++read_.seq;
  // The inner plaintext, its type and padding included, holds at most 2^14
  // bytes of content and the type (RFC 8446 5.2, 5.4), whatever the type.
  if (inner > kMaxPlaintext + 1) {
    fail(SSL_R_DATA_LENGTH_TOO_LONG, kRecordOverflow, reply);
    return false;
  }
  // The content type is the last byte that is not padding.
  std::size_t k = inner;
  while (k > 0 && dst[k - 1] == 0) --k;
  // Nothing but zeros means there is no content type. Otherwise, for 'h', 'i', 23, 0, 0, inner is
  // 5, k stops at 3, the type is dst[2] and the content is 2 bytes.
  if (k == 0) {
    fail(SSL_R_UNEXPECTED_MESSAGE, kUnexpectedMessage, reply);
    return false;
  }
  const unsigned char type = dst[k - 1];
  const std::size_t content = k - 1;
  if (!admit(type, dst, content, reply)) return false;
  // These may have been decrypted into the caller's buffer, but r.n does not move, so they are not
  // reported as data and the next record overwrites them. A close_notify also returns 0; the loop
  // in open() then stops on eof_.
  if (type == kHandshake) return on_handshake(dst, content, reply) == 0;
  if (type == kAlert) return on_alert(dst, content, reply) == 0;
  if (direct) {
    r.n += content;
    return true;
  }
  // Hands over what fits and leaves the rest in plain_. With room for 100 and 300 bytes of
  // content, head is 100 and end 300, and false stops the loop until a later call drains them.
  const std::size_t now = std::min(content, room);
  if (now > 0) std::memcpy(out.data() + r.n, dst, now);
  r.n += now;
  plain_head_ = now;
  plain_end_ = content;
  return plain_head_ == plain_end_;
}

// The order of the tests matters: the last one increments the counter, so it must be reached only
// by records that passed the others and carry no data.
bool RecordLayer::admit(unsigned char type, const unsigned char* p, std::size_t content, ByteBuffer& reply) {
  int reason = 0;
  if (type != kApplicationData && type != kHandshake && type != kAlert) {
    reason = SSL_R_UNEXPECTED_RECORD;
  } else if (type == kHandshake && content == 0) {
    reason = SSL_R_UNEXPECTED_RECORD;  // no empty handshake fragments (RFC 8446 5.1)
  } else if (type != kHandshake && !handshake_.empty()) {
    // A handshake message split across records has nothing between its
    // parts (RFC 8446 5.1).
    reason = SSL_R_MIXED_HANDSHAKE_AND_NON_HANDSHAKE_DATA;
  } else if (type == kApplicationData && content > 0) {
    // Real data clears the count, so only an unbroken run is limited: 32 such records pass and the
    // 33rd fails.
    without_data_ = 0;
  } else if (++without_data_ > kMaxRecordsWithoutData) {
    if (type == kApplicationData) {
      reason = SSL_R_RECORD_TOO_SMALL;
    } else if (type == kAlert) {
      reason = SSL_R_TOO_MANY_WARN_ALERTS;
    } else {
      // p[0] can be read because empty handshake content was turned away above. It is a message
      // type only when no earlier fragment is pending.
      reason = handshake_.empty() && p[0] == kKeyUpdate ? SSL_R_TOO_MANY_KEY_UPDATES : SSL_R_UNEXPECTED_MESSAGE;
    }
  }
  if (reason != 0) fail(reason, kUnexpectedMessage, reply);
  return reason == 0;
}

// The level byte p[0] is not consulted; the description alone decides.
int RecordLayer::on_alert(const unsigned char* p, std::size_t n, ByteBuffer& reply) {
  // One alert per record, of two bytes (RFC 8446 5.1, 6).
  if (n != 2) {
    fail(SSL_R_INVALID_ALERT, kDecodeError, reply);
    return failure_;
  }
  if (p[1] == kCloseNotify) {
    // Only the peer's direction ends. closed_ stays false, so we may go on sending.
    eof_ = true;
    return 0;
  }
  if (p[1] == kUserCanceled) return 0;  // a close_notify follows
  // Every other alert ends the connection; the reason reads as OpenSSL's
  // own ("sslv3 alert bad certificate", ...).
  failure_ = SSL_AD_REASON_OFFSET + p[1];
  closed_ = true;  // nothing more may be sent
  return failure_;
}

// Collects fragments in handshake_ and handles each message once it is whole: a type byte, a
// 24-bit length, then the body. One record may hold several messages, and one message may span
// several records.
int RecordLayer::on_handshake(const unsigned char* p, std::size_t n, ByteBuffer& reply) {
  handshake_.append(reinterpret_cast<const char*>(p), n);
  std::size_t at = 0;
  while (handshake_.size() - at >= 4) {
    const auto* m = reinterpret_cast<const unsigned char*>(handshake_.data()) + at;
    const std::size_t len = std::size_t{m[1]} << 16 | std::size_t{m[2]} << 8 | m[3];
    // Checked before the body is waited for, since 24 bits could announce almost 16 MiB.
    if (len > kMaxHandshakeMessage) {
      fail(SSL_R_EXCESSIVE_MESSAGE_SIZE, kIllegalParameter, reply);
      return failure_;
    }
    // An incomplete message stays buffered, and until it is whole admit() accepts only further
    // handshake records.
    if (handshake_.size() - at - 4 < len) break;
    if (m[0] == kNewSessionTicket) {
      // We never resume: tickets are dropped.
    } else if (m[0] == kKeyUpdate) {
      if (len != 1 || m[4] > 1) {
        fail(SSL_R_BAD_KEY_UPDATE, len != 1 ? kDecodeError : kIllegalParameter, reply);
        return failure_;
      }
      // The keys change after this record: nothing of it may follow.
      if (at + 5 != handshake_.size()) {
        fail(SSL_R_NOT_ON_RECORD_BOUNDARY, kUnexpectedMessage, reply);
        return failure_;
      }
      // The peer seals its next record under the new keys, so ours must change before open()
      // reaches it.
      if (!update_secret(read_, false)) {
        fail(ERR_R_INTERNAL_ERROR, kInternalError, reply);
        return failure_;
      }
      // Ours goes ahead of our next data: many requests before it get one
      // answer.
      if (m[4] == 1) update_owed_ = true;
    } else {
      fail(SSL_R_UNEXPECTED_MESSAGE, kUnexpectedMessage, reply);
      return failure_;
    }
    at += 4 + len;
  }
  // Drops the messages handled and keeps the start of a split one.
  handshake_.erase(0, at);
  return 0;
}

bool RecordLayer::seal(Piece data, ByteBuffer& into) { return seal(std::span<const Piece>(&data, 1), into); }

// `piece` and `off` mark the next unsent byte across all pieces. A single piece of 40000 bytes
// becomes records of 16384, 16384 and 7232. When false is returned, records sealed earlier in the
// call remain in `into`.
bool RecordLayer::seal(std::span<const Piece> pieces, ByteBuffer& into) {
  if (failure_ != 0 || closed_) return false;
  // Up to a record's worth from as many pieces as it takes (a muxer's
  // frame headers between the payloads it lent), at most 16 per record.
  std::array<Piece, 16> parts;
  std::size_t piece = 0, off = 0;
  while (piece < pieces.size()) {
    std::size_t count = 0, n = 0;
    while (piece < pieces.size() && n < kMaxPlaintext && count < parts.size()) {
      const Piece p = pieces[piece];
      const std::size_t take = std::min(p.size() - off, kMaxPlaintext - n);
      // Empty pieces take none of the 16 places.
      if (take > 0) parts[count++] = p.subspan(off, take);
      n += take;
      off += take;
      if (off == p.size()) {
        ++piece;
        off = 0;
      }
    }
    // Only empty pieces were left, and no empty record is sent for them.
    if (n == 0) break;
    // Checked before each record, so a long call can change keys midway. The update goes in ahead
    // of the record already planned, which is then sealed under the new key.
    if ((update_owed_ || write_.seq >= kRecordsPerKey) && !seal_key_update(into, false)) return false;
    if (!seal_parts(kApplicationData, parts.data(), count, into, 0)) {
      failure_ = ERR_R_INTERNAL_ERROR;
      return false;
    }
  }
  return true;
}

bool RecordLayer::seal_key_update(ByteBuffer& into, bool request_update) {
  if (failure_ != 0 || closed_) return false;
  const unsigned char update[5] = {kKeyUpdate, 0, 0, 1, static_cast<unsigned char>(request_update ? 1 : 0)};
  // The message itself must go out under the old keys, the only ones the peer can read it with, so
  // the secret moves on afterwards.
  if (!seal_record(kHandshake, update, sizeof(update), into) || !update_secret(write_, true)) {
    failure_ = ERR_R_INTERNAL_ERROR;
    return false;
  }
  update_owed_ = false;  // any update of ours answers
  return true;
}

// Ends our direction only: seal() refuses from here on, while open() keeps delivering what the
// peer still sends.
void RecordLayer::seal_close_notify(ByteBuffer& into) {
  if (closed_ || failure_ != 0) return;
  const unsigned char body[2] = {1, kCloseNotify};
  seal_record(kAlert, body, sizeof(body), into);
  closed_ = true;
}

}  // namespace peerexit::p2p::tls
