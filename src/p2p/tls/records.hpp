#pragma once
// TLS 1.3 record protection once the handshake is over (RFC 8446 section 5,
// and 4.6.3 for key updates). OpenSSL runs the handshake; from then on the
// connection's records are opened and sealed here, with the library's AEAD
// ciphers, from the traffic secrets the handshake produced. Records are
// decrypted from the socket's read buffer straight into the reader's
// buffer, and sealed from the writer's bytes straight into the send buffer:
// OpenSSL's record layer would copy every byte twice more.
//
// No I/O: bytes in, bytes out; what must go back to the peer (the answer
// to a key update, an alert) is sealed into the caller's send buffer.
// Failures are OpenSSL reason codes (SSL_R_*), so they read as the
// library's own would.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "p2p/tls/byte_buffer.hpp"
#include "p2p/tls/small_gcm.hpp"

namespace peerexit::p2p::tls {

class RecordLayer {
 public:
  static constexpr std::size_t kMaxPlaintext = 16384;
  static constexpr std::size_t kHeader = 5;
  static constexpr std::size_t kTag = 16;
  // The largest protected record: content, its type byte and padding
  // (RFC 8446 5.2 allows 256 beyond the plaintext), and the tag.
  static constexpr std::size_t kMaxRecord = kHeader + kMaxPlaintext + 256;
  // Records sealed under one key before we move to the next (AES-GCM keys
  // are good for some 2^24.5 records, RFC 8446 5.5).
  static constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 23;
  // Records in a row that give the reader nothing (empty data records, key
  // updates, session tickets, user_canceled alerts) taken before the
  // connection ends with unexpected_message. Each costs about as much to
  // open as a full record, and a key update one key derivation more, so
  // without a bound a peer could keep the event loop busy for as long as
  // it sends. A well-behaved peer sends a handful between two data
  // records (two tickets after the handshake, one key update at a time);
  // BoringSSL allows 32 of each kind, OpenSSL 32 empty records, Go 16 of
  // all kinds together.
  static constexpr unsigned kMaxRecordsWithoutData = 32;

  // `suite` is the cipher suite's two-byte id (0x1301..0x1303); null when
  // it is one we do not handle, or the library fails.
  static std::unique_ptr<RecordLayer> make(std::uint16_t suite, std::span<const unsigned char> read_secret,
                                           std::span<const unsigned char> write_secret);
  ~RecordLayer();
  RecordLayer(const RecordLayer&) = delete;
  RecordLayer& operator=(const RecordLayer&) = delete;

  struct Opened {
    std::size_t consumed = 0;  // bytes of `in` used up
    std::size_t n = 0;         // application data written to `out`
    bool eof = false;          // the peer's close_notify came
    int failure = 0;           // SSL_R_* reason: the connection is unusable
  };
  // Opens the whole records at the front of `in` into `out`, as far as
  // `out` has room; `reply` receives what we must answer. A record that
  // does not fit what is left of `out` is opened into a buffer of ours
  // only when nothing was written yet, and handed over across calls.
  Opened open(std::span<const unsigned char> in, std::span<unsigned char> out, ByteBuffer& reply);

  using Piece = std::span<const unsigned char>;
  // Application data as records appended to `into`. False once the
  // connection has failed (failure() tells why).
  bool seal(Piece data, ByteBuffer& into);
  // The pieces' bytes in order, as if joined: a record may take from many.
  bool seal(std::span<const Piece> pieces, ByteBuffer& into);
  // Moves our sending to the next keys and asks the peer to do the same
  // (or not: tests and the fuzzer play a peer that sends either). A key
  // update the peer asked for is sealed ahead of our next data instead,
  // one for any number of requests (RFC 8446 4.6.3).
  bool seal_key_update(ByteBuffer& into, bool request_update = true);
  // close_notify, once.
  void seal_close_notify(ByteBuffer& into);

  int failure() const { return failure_; }

  // Records whose inner plaintext is this long or shorter go through
  // SmallGcm under the AES suites; longer ones through OpenSSL. Both give
  // the same bytes: tests move the line to compare them.
  static constexpr std::size_t kSmallRecordsUpTo = 2048;
  void set_small_records_up_to(std::size_t n) { small_up_to_ = n; }

  // One record of any inner content type, padded with `padding` zero
  // bytes: for tests and the fuzzer, which play a peer.
  bool seal_inner(unsigned char type, std::span<const unsigned char> data, std::size_t padding, ByteBuffer& into);

 private:
  struct Direction {
    EVP_CIPHER_CTX* ctx = nullptr;
    SmallGcm small;  // keyed under the AES suites only
    std::array<unsigned char, 64> secret{};
    std::array<unsigned char, 12> iv{};
    std::uint64_t seq = 0;
  };

  RecordLayer(const EVP_CIPHER* cipher, const EVP_MD* md, std::size_t key_len);
  bool set_keys(Direction& d, bool encrypt);
  bool update_secret(Direction& d, bool encrypt);
  void nonce(const Direction& d, unsigned char* out) const;
  bool seal_record(unsigned char type, const unsigned char* data, std::size_t n, ByteBuffer& into,
                   std::size_t padding = 0);
  bool seal_parts(unsigned char type, const Piece* parts, std::size_t count, ByteBuffer& into, std::size_t padding);
  bool open_record(const unsigned char* rec, std::size_t len, unsigned char* out);
  // Opens the whole record at `rec` into `out` (or plain_ when it does not
  // fit); false when reading stops here.
  bool open_next(const unsigned char* rec, std::size_t len, std::span<unsigned char> out, Opened& r,
                 ByteBuffer& reply);
  // What every opened record must pass before its content is acted on;
  // false when the connection ends here.
  bool admit(unsigned char type, const unsigned char* p, std::size_t content, ByteBuffer& reply);
  // Inner content other than application data. Returns 0 or a reason.
  int on_handshake(const unsigned char* p, std::size_t n, ByteBuffer& reply);
  int on_alert(const unsigned char* p, std::size_t n, ByteBuffer& reply);
  void fail(int reason, unsigned char alert, ByteBuffer& reply);

  const EVP_CIPHER* cipher_;
  const EVP_MD* md_;
  std::size_t key_len_;
  std::size_t hash_len_;
  std::size_t small_up_to_ = kSmallRecordsUpTo;
  Direction read_, write_;
  // Application data of a record that did not fit the reader's buffer.
  std::unique_ptr<unsigned char[]> plain_;
  std::size_t plain_head_ = 0;
  std::size_t plain_end_ = 0;
  std::string handshake_;  // a handshake message split across records
  unsigned without_data_ = 0;  // records in a row that gave no data
  bool update_owed_ = false;   // the peer asked for a key update
  bool eof_ = false;
  bool closed_ = false;  // our close_notify is out
  int failure_ = 0;
};

}  // namespace peerexit::p2p::tls
