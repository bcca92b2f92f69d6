#pragma once
// The TCP socket under OpenSSL, as a BIO of our own. One socket read takes
// up to 256 KiB into a buffer of ours, from which OpenSSL is served each
// record header and body during the handshake (its own read-ahead would
// move what is left to the front of its buffer for every record), and
// from which our record layer opens records afterwards. The records
// written collect in a buffer of ours and leave in one send per write_all
// piece (or when a reader has produced some, an alert or a key update
// answer).
//
// Used from one thread: the BIO is called only from inside SSL_* calls
// made by the stream, never while a socket operation completes.
#include <cstddef>
#include <memory>
#include <span>

#include <openssl/bio.h>

#include "p2p/tls/byte_buffer.hpp"
#include "util/asio.hpp"
#include "util/wakeup.hpp"

namespace peerexit::p2p::tls {

class SocketBio {
 public:
  using Socket = asio::ip::tcp::socket;
  // What one socket read may take.
  static constexpr std::size_t kReadAhead = 256 * 1024;
  // TlsStream::write_all encrypts this much, then sends it before it goes
  // on, which bounds what is held.
  static constexpr std::size_t kGatherLimit = 128 * 1024;

  // Shared with the handlers of socket operations, which may run after the
  // SocketBio is gone.
  struct State {
    explicit State(const asio::any_io_executor& ex, int fd) : sent(ex), fd(fd) {}
    // Read ahead: [in_head, in_end) not yet taken. Left uninitialised, so
    // pages no read reached stay out of memory.
    std::unique_ptr<char[]> in;
    std::size_t in_head = 0;
    std::size_t in_end = 0;
    ByteBuffer pending;  // records written, not yet sent
    ByteBuffer sending;  // records the socket is sending
    bool flushing = false;
    bool closed = false;
    bool gone = false;
    bool eof = false;
    // The last read took less than it asked for: the socket had no more,
    // so the next read waits for readiness instead of asking again.
    bool drained = false;
    error_code read_error;
    error_code write_error;
    Wakeup sent;  // woken when a send ends (or the socket closes)
    int fd;
  };

  explicit SocketBio(Socket sock);
  SocketBio(const SocketBio&) = delete;
  SocketBio& operator=(const SocketBio&) = delete;
  ~SocketBio();

  Socket& socket() { return sock_; }
  // A new BIO over this socket for SSL_set_bio (the SSL object must not
  // outlive this).
  BIO* make_bio();

  // How the socket read under the BIO failed, other than by its end.
  error_code read_error() const { return st_->read_error; }
  bool eof() const { return st_->eof; }

  // For records read and written without OpenSSL, once the handshake is
  // over: the received bytes not taken yet, and taking them.
  std::span<const unsigned char> received() const {
    return {reinterpret_cast<const unsigned char*>(st_->in.get()) + st_->in_head, st_->in_end - st_->in_head};
  }
  void consume(std::size_t n) { st_->in_head += n; }
  // Appends what the socket holds now behind what is left (moved to the
  // front first); false when nothing came (see eof(), read_error()).
  bool receive_more();
  // Whether receive_more() would ask the socket now: not known to be
  // empty (the last read took less than it asked for), nor ended.
  bool may_receive_now() const { return !st_->drained && !st_->eof && !st_->read_error && !st_->closed; }
  // Where records to send are sealed; send_pending() sends them.
  ByteBuffer& pending() { return st_->pending; }

  // Waits until the socket has something to read (or is cancelled/closed).
  awaitable<void> wait_readable(error_code& ec);
  // Starts sending what the BIO collected unless a send is under way.
  void send_pending();
  // Sends what was collected and waits until all of it is out; ec is how
  // the sending went (the first failure sticks).
  awaitable<void> flush(error_code& ec);

  // Ends the pending wait and send (operation_aborted).
  void cancel();
  // Both directions and the socket; what is pending or queued fails.
  void close();

 private:
  void on_sent(error_code ec);

  Socket sock_;
  std::shared_ptr<State> st_;
};

}  // namespace peerexit::p2p::tls
