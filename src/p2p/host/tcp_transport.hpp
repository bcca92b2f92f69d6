#pragma once
// TCP: multistream "/tls/1.0.0", the TLS handshake, the muxer (chosen by
// ALPN, or "/yamux/1.0.0" by multistream inside TLS when the server picks
// "libp2p"), then a yamux session with us as the client.
#include <memory>
#include <optional>

#include "p2p/tls/transport.hpp"
#include "p2p/transport.hpp"
#include "p2p/yamux/config.hpp"

namespace peerexit::p2p {

class TcpTransport final : public Transport {
 public:
  TcpTransport(asio::any_io_executor ex, std::shared_ptr<tls::Identity> identity, yamux::Config cfg = {});
  // /ip4/<a>/tcp/<port> and /ip6/<a>/tcp/<port>.
  bool can_dial(const multiaddr::Multiaddr& addr) const override;
  awaitable<Result<DialedConn>> dial(const Context& ctx, const multiaddr::Multiaddr& addr,
                                     const PeerId& peer) override;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<tls::Identity> identity_;
  yamux::Config cfg_;
};

// The upgrade of a connected TCP socket, in one place: multistream
// "/tls/1.0.0", the TLS handshake checked against `peer`, then yamux (by
// ALPN, or by multistream inside TLS). ctx bounds it all.
awaitable<Result<DialedConn>> upgrade_outbound(const Context& ctx, asio::ip::tcp::socket sock,
                                               std::shared_ptr<tls::Identity> identity, const PeerId& peer,
                                               const yamux::Config& cfg);

// The TCP endpoint of an ip4|ip6 + tcp address; nullopt for anything else.
std::optional<asio::ip::tcp::endpoint> tcp_endpoint(const multiaddr::Multiaddr& addr);
multiaddr::Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& ep);

}  // namespace peerexit::p2p
