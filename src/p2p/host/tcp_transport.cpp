/*
 * Dials a peer over TCP and turns the socket into a yamux session in three stages: connect, TLS
 * handshake, muxer choice. The socket moves from connect_tcp into the TLS stream and from there
 * into the session, so one owner holds it at a time. Both connect_tcp and select_yamux hook the
 * context to a close, which is what wakes a waiting read or connect, and then look at the context
 * before any other result.
 */
#include "p2p/host/tcp_transport.hpp"

#include "p2p/mss/negotiate.hpp"
#include "p2p/yamux/session.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p {

// Demands exactly two components, so an address with anything behind the port is refused. The size
// checks also guarantee that the copies below fill their fixed arrays exactly.
std::optional<asio::ip::tcp::endpoint> tcp_endpoint(const multiaddr::Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.size() != 2 || c[1].code != multiaddr::TCP || c[1].value.size() != 2) return std::nullopt;
  // The port is big-endian: the bytes 0x0f 0xa1 give 15 * 256 + 161 = 4001.
  auto port = static_cast<std::uint16_t>((c[1].value[0] << 8) | c[1].value[1]);
  if (c[0].code == multiaddr::IP4 && c[0].value.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::tcp::endpoint(asio::ip::address_v4(b), port);
  }
  if (c[0].code == multiaddr::IP6 && c[0].value.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(c[0].value.begin(), c[0].value.end(), b.begin());
    return asio::ip::tcp::endpoint(asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

multiaddr::Multiaddr tcp_multiaddr(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; it is unmapped first so that the
  // result reads /ip4/ and not /ip6/.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string text = (a.is_v4() ? "/ip4/" : "/ip6/") + a.to_string() + "/tcp/" + std::to_string(ep.port());
  auto m = multiaddr::Multiaddr::parse(text);
  // Text that does not parse yields an empty multiaddr, not an error.
  return m ? *m : multiaddr::Multiaddr();
}

namespace {

// The TCP connection to `ep`; ctx ending closes the socket.
awaitable<Result<asio::ip::tcp::socket>> connect_tcp(const Context& ctx, asio::any_io_executor ex,
                                                     const asio::ip::tcp::endpoint& ep) {
  asio::ip::tcp::socket sock(ex);
  auto reg = ctx.on_done([&sock] {
    error_code ignored;
    sock.close(ignored);
  });
  // A context that ended earlier stops the dial before any connect starts.
  if (ctx.done()) co_return fail(Error(ctx.err()));
  error_code ec;
  co_await sock.async_connect(ep, asio::redirect_error(use_awaitable, ec));
  // Closing the socket makes the connect complete with an aborted error, so the context is asked
  // first and its own error reported. A connect that succeeded just as the context ended fails
  // too.
  if (ctx.done()) co_return fail(Error(ctx.err()));
  if (ec) {
    co_return fail(Error(ec, "dial tcp " + ep.address().to_string() + ":" + std::to_string(ep.port()) + ": " +
                                 ec.message()));
  }
  co_return std::move(sock);
}

// yamux by multistream inside TLS, when the server left the muxer to it.
// The server reads our certificate before it answers here, so a refusal
// shows up as the end of the connection.
awaitable<Status> select_yamux(const Context& ctx, tls::TlsStream& stream) {
  tls::TlsStream* raw = &stream;
  auto reg = ctx.on_done([raw] { raw->close(); });
  auto sel = co_await mss::select_one(stream, tls::kYamux);
  if (ctx.done()) co_return fail(Error(ctx.err()));
  if (!sel) {
    auto code = sel.error().code();
    // Only the codes for an ended connection are reworded as a refusal, and the code itself is
    // kept for callers that compare it. Other failures pass through unchanged.
    if (code == errc::unexpected_eof || code == errc::reset || code == errc::eof) {
      co_return fail(Error(code, "peer refused the TLS handshake: " + sel.error().text()));
    }
    co_return fail(sel.error());
  }
  co_return Status{};
}

}  // namespace

awaitable<Result<DialedConn>> upgrade_outbound(const Context& ctx, asio::ip::tcp::socket sock,
                                               std::shared_ptr<tls::Identity> identity, const PeerId& peer,
                                               const yamux::Config& cfg) {
  auto ex = sock.get_executor();
  auto sec = co_await tls::secure_outbound(ctx, std::move(sock), std::move(identity), peer);
  if (!sec) co_return fail(sec.error());

  // The remote address is read here, while sec still owns the stream; it is moved into the session
  // below.
  DialedConn out{nullptr, sec->remote_key, tcp_multiaddr(sec->stream->remote_endpoint()), nullptr};
  // With no muxer from ALPN, the multistream answer already shows that the server took our
  // certificate, so `confirmed` stays null on this path.
  if (sec->muxer.empty()) {
    if (auto st = co_await select_yamux(ctx, *sec->stream); !st) co_return fail(st.error());
  } else if (sec->muxer != tls::kYamux) {
    co_return fail("tls: server selected an unknown muxer " + sec->muxer);
  } else {
    // TLS 1.3: the server checks our certificate after our handshake ends;
    // its first bytes tell that it accepted it.
    auto confirmed = std::make_shared<Confirmation>(ex);
    // Must be set before the session takes the stream and starts reading. The callback shares
    // ownership of the confirmation, which therefore lives until the first read reports.
    sec->stream->on_first_read([confirmed](error_code ec) { confirmed->set(ec); });
    out.confirmed = std::move(confirmed);
  }
  out.conn = yamux::Session::make(std::move(sec->stream), true, cfg);
  co_return out;
}

TcpTransport::TcpTransport(asio::any_io_executor ex, std::shared_ptr<tls::Identity> identity, yamux::Config cfg)
    : ex_(std::move(ex)), identity_(std::move(identity)), cfg_(std::move(cfg)) {}

bool TcpTransport::can_dial(const multiaddr::Multiaddr& addr) const { return tcp_endpoint(addr).has_value(); }

awaitable<Result<DialedConn>> TcpTransport::dial(const Context& ctx, const multiaddr::Multiaddr& addr,
                                                 const PeerId& peer) {
  auto ep = tcp_endpoint(addr);
  if (!ep) co_return fail("transport not supported: " + addr.to_string());
  auto sock = co_await connect_tcp(ctx, ex_, *ep);
  if (!sock) co_return fail(sock.error());
  co_return co_await upgrade_outbound(ctx, std::move(*sock), identity_, peer, cfg_);
}

}  // namespace peerexit::p2p
