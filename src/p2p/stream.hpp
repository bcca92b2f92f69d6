#pragma once
// A libp2p stream as the handlers see it, whatever carries it (a yamux
// stream over TCP+TLS, or a QUIC stream).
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
