#pragma once
// The peer on the other end of the interop suite: a js-libp2p peer
// (tools/node/scripts/interop-peer.mjs over TCP, quic-peer.mjs over QUIC) or
// the go-libp2p peer (tools/gopeer), each a child process driven by JSON
// lines. Both answer the same commands (identify, ping, stop, and an echo
// push through our host); the differences of their command protocols stay
// in here.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "support/process.hpp"

namespace peerexit::interop {

struct PeerKind {
  std::string server;     // js | go
  std::string transport;  // tcp | quic
  std::string key;        // ed25519 | rsa: the peer's own key
};

// Why `server` cannot run here, or "".
std::string missing_server(const std::string& server);

class ServerPeer {
 public:
  // Waits for the peer to listen on 127.0.0.1; ok() is false if it did not.
  // `extra`: further flags for the go peer.
  explicit ServerPeer(PeerKind kind, std::vector<std::string> extra = {});

  bool ok() const { return !id_.empty(); }
  const PeerKind& kind() const { return kind_; }
  const p2p::PeerId& id() const { return id_; }
  // The listening address without its /p2p/ part.
  const multiaddr::Multiaddr& addr() const { return addr_; }
  // The protocol the peer answers with an echo and pushes echoes through.
  std::string echo_protocol() const;

  // The answer line to `cmd` with JSON `members` ("" or starting with a
  // comma); nullopt if none came within `limit`. Errors come as "error".
  std::optional<std::string> call(const std::string& cmd, const std::string& members = "",
                                  std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Sends `bytes` on each of `streams` streams to our echo handler and
  // checks the echo; the total echoed, or the peer's error text.
  std::optional<long> echo(int streams, long bytes, std::string* error);

  e2e::Process& process() { return proc_; }

 private:
  std::optional<std::string> call_once(const std::string& cmd, const std::string& members,
                                       std::chrono::milliseconds limit);

  PeerKind kind_;
  e2e::Process proc_;
  p2p::PeerId id_;
  multiaddr::Multiaddr addr_;
  int next_id_ = 1;
};

std::string peer_kind_name(const PeerKind& k);

}  // namespace peerexit::interop
