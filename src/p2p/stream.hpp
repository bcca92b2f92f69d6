#pragma once
// A libp2p stream as the handlers see it, whatever carries it (a yamux
// stream over TCP+TLS, or a QUIC stream). Both keep the same contract:
//
// - read_some: bytes in order; errc::eof once the peer ended its side and
//   everything before it was read, errc::reset when the peer reset it.
// - write_all: fails with errc::closed after our close_write()/close(), and
//   with errc::reset once the peer reset the stream (or stopped reading).
// - close_write(): FIN; our reads go on, the peer learns nothing more comes.
// - close(): FIN, and our reads end (errc::closed); what the peer still
//   sends is dropped and its window given back, so its writes never stall
//   or fail because of it.
// - reset(): abandons both directions (yamux RST; QUIC RESET_STREAM and
//   STOP_SENDING); unsent data is dropped.
// - dropping the last handle sends nothing: what was written is still
//   delivered (with the FIN if close_write() came first), and the stream
//   stays open for the peer until it ends or resets its side or the
//   connection ends. Data arriving after that is dropped and its window
//   not reopened.
#include <functional>
#include <memory>
#include <string>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/memory_budget.hpp"
#include "util/byte_stream.hpp"

namespace peerexit::p2p {

class Stream : public ByteStream {
 public:
  // Ends our direction only (yamux FIN / QUIC FIN); reads go on.
  virtual void close_write() = 0;
  // Abandons the stream in both directions (yamux RST / QUIC RESET_STREAM
  // plus STOP_SENDING).
  virtual void reset() = 0;
  // Window growth asks `budget` from now on (an expired one refuses). A
  // transport whose buffering its own fixed windows bound ignores it.
  virtual void set_memory_budget(std::weak_ptr<MemoryBudget> budget) { (void)budget; }
  // `h` is called once (posted on the stream's executor) when the peer
  // resets the stream or the connection under it ends, so work done on the
  // stream's behalf can stop without reading it. Our own reset or close
  // does not call it. An empty `h` removes the handler.
  virtual void set_reset_handler(std::function<void()> h) { (void)h; }
  // The budget the stream's memory counts in once the host accepted it
  // (null when no resource limits apply): buffers kept on the stream's
  // behalf, beyond its receive window, are taken from it.
  virtual std::shared_ptr<MemoryBudget> memory_budget() const { return nullptr; }

  // The protocol id negotiated for this stream ("" before negotiation).
  const std::string& protocol() const { return protocol_; }
  void set_protocol(std::string p) { protocol_ = std::move(p); }

  // The peer at the other end, as the host knows it (empty if unknown):
  // handlers that keep per-peer state need it.
  const PeerId& remote_peer() const { return remote_peer_; }
  void set_remote_peer(PeerId p) { remote_peer_ = std::move(p); }
  // The address of the stream's connection ("" where unknown), for the
  // handlers' log entries.
  const std::string& remote_addr() const { return remote_addr_; }
  void set_remote_addr(std::string addr) { remote_addr_ = std::move(addr); }

 private:
  std::string protocol_;
  PeerId remote_peer_;
  std::string remote_addr_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace peerexit::p2p
