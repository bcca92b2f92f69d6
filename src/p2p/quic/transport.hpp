#pragma once
// QUIC for the host: /ip4|ip6/<a>/udp/<port>/quic-v1 addresses become one
// QUIC connection each (see connection.hpp), with the peer's certificate
// checked against the peer ID we dial.
#include <memory>
#include <optional>

#include "p2p/transport.hpp"
#include "p2p/quic/connection.hpp"

namespace peerexit::p2p::quic {

class QuicTransport final : public p2p::Transport {
 public:
  QuicTransport(asio::any_io_executor ex, std::shared_ptr<tls::Identity> identity, Config cfg = {});
  // /ip4/<a>/udp/<port>/quic-v1 and /ip6/<a>/udp/<port>/quic-v1.
  bool can_dial(const multiaddr::Multiaddr& addr) const override;
  // Returns once the server confirmed the handshake; the connection needs
  // no further confirmation.
  awaitable<Result<DialedConn>> dial(const Context& ctx, const multiaddr::Multiaddr& addr,
                                     const PeerId& peer) override;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<tls::Identity> identity_;
  Config cfg_;
};

// The UDP endpoint of an ip4|ip6 + udp + quic-v1 address; nullopt for
// anything else (draft-29 "/quic" included).
std::optional<asio::ip::udp::endpoint> quic_endpoint(const multiaddr::Multiaddr& addr);
multiaddr::Multiaddr quic_multiaddr(const asio::ip::udp::endpoint& ep);

}  // namespace peerexit::p2p::quic
