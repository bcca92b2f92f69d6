/*
 * Turns ip4|ip6 + udp + quic-v1 addresses into UDP endpoints and back, and dials them. can_dial
 * and dial share one parser, so they agree on what is supported. A dial passes on the peer's key
 * and address only after its handshake has succeeded.
 */
#include "p2p/quic/transport.hpp"

#include "p2p/tls/transport.hpp"

namespace peerexit::p2p::quic {

std::optional<asio::ip::udp::endpoint> quic_endpoint(const multiaddr::Multiaddr& addr) {
  const auto& c = addr.components();
  // Exactly three components, so an address with anything after quic-v1 is refused too.
  if (c.size() != 3 || c[1].code != multiaddr::UDP || c[1].value.size() != 2 || c[2].code != multiaddr::QUIC_V1) {
    return std::nullopt;
  }
  // The port is stored high byte first: bytes 0x0F, 0xA1 give 15 * 256 + 161 = 4001.
  auto port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].code == multiaddr::IP4 && c[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].code == multiaddr::IP6 && c[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::udp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

multiaddr::Multiaddr quic_multiaddr(const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  std::string text =
      (a.is_v4() ? "/ip4/" : "/ip6/") + a.to_string() + "/udp/" + std::to_string(ep.port()) + "/quic-v1";
  // The multiaddr parser does the binary encoding; an address it rejects comes back as an empty
  // Multiaddr.
  auto m = multiaddr::Multiaddr::parse(text);
  return m ? *m : multiaddr::Multiaddr();
}

QuicTransport::QuicTransport(asio::any_io_executor ex, std::shared_ptr<tls::Identity> identity, Config cfg)
    : ex_(std::move(ex)), identity_(std::move(identity)), cfg_(cfg) {}

bool QuicTransport::can_dial(const multiaddr::Multiaddr& addr) const { return quic_endpoint(addr).has_value(); }

awaitable<Result<DialedConn>> QuicTransport::dial(const Context& ctx, const multiaddr::Multiaddr& addr,
                                                  const PeerId& peer) {
  auto ep = quic_endpoint(addr);
  if (!ep) co_return fail("transport not supported: " + addr.to_string());
  // Checked before connect, so a context that is already done starts no connection.
  if (ctx.done()) co_return fail(Error(ctx.err()));
  auto conn = connect(ex_, *ep, identity_, peer, cfg_);
  if (!conn) co_return fail(conn.error());
  QuicConnPtr c = std::move(*conn);
  auto st = co_await c->handshake(ctx);
  if (!st) co_return fail(st.error());
  auto key = c->remote_key();
  if (!key) {
    c->close();
    co_return fail("quic: handshake finished without the peer's key");
  }
  // `key` is a local copy, so moving it out takes nothing from the connection.
  co_return DialedConn{c, std::move(*key), quic_multiaddr(c->remote_endpoint()), nullptr};
}

}  // namespace peerexit::p2p::quic
