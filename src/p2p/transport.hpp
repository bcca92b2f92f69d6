#pragma once
// How the host reaches a peer over one kind of address. A transport turns an
// address into a secured, multiplexed connection (TCP: TLS + yamux; QUIC:
// one QUIC connection); the host owns it from then on.
#include <functional>
#include <memory>
#include <string>

#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/muxed_conn.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::p2p {

// Completes once the peer has shown that it accepted the connection (TLS
// 1.3 over TCP: the first bytes after the handshake), or with why not.
class Confirmation {
 public:
  explicit Confirmation(asio::any_io_executor ex);
  void set(error_code ec);
  // Fails with the refusal, or with ctx's error when ctx ends first.
  awaitable<Status> wait(const Context& ctx);

 private:
  asio::steady_timer timer_;
  bool done_ = false;
  error_code ec_;
};

struct DialedConn {
  MuxedConnPtr conn;  // not started yet
  crypto::PublicKey remote_key;
  multiaddr::Multiaddr remote_addr;  // the peer's address as we see it
  std::shared_ptr<Confirmation> confirmed;  // null: accepted once dialled
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether this transport handles the (resolved: ip4/ip6) address.
  virtual bool can_dial(const multiaddr::Multiaddr& addr) const = 0;
  // ctx bounds the whole dial; the peer's key must match `peer`.
  virtual awaitable<Result<DialedConn>> dial(const Context& ctx, const multiaddr::Multiaddr& addr,
                                             const PeerId& peer) = 0;
};

}  // namespace peerexit::p2p
