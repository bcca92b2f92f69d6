// Pings on quiet QUIC connections, so that a server that vanished or
// restarted is noticed (see HostConfig::quic_ping_interval).
#include "p2p/host/conn.hpp"
#include "p2p/ping/ping.hpp"
#include "p2p/quic/transport.hpp"

namespace peerexit::p2p {

void Host::start_quic_pings(const std::shared_ptr<Conn>& conn) {
  if (cfg_.quic_ping_interval <= SteadyClock::duration::zero() ||
      !std::dynamic_pointer_cast<quic::QuicConn>(conn->mux)) {
    return;
  }
  conn->ping_timer = std::make_shared<asio::steady_timer>(ex_);
  asio::co_spawn(ex_, ping_quiet_quic(weak_from_this(), conn, conn->ping_timer), swallow);
}

// One QUIC connection's pings: one whenever nothing has come from the
// server for an interval (looked at every half interval), on a stream kept
// for the purpose (go-libp2p resets an idle ping stream after 10 s; then
// one fresh stream is tried at once). A failed ping ends nothing by
// itself: the connection ends on the signals the ping draws (a stateless
// reset, lasting ICMP errors) or at its idle timeout, so a slow answer on
// a loaded machine costs nothing.
awaitable<void> Host::ping_quiet_quic(std::weak_ptr<Host> weak, std::shared_ptr<Conn> conn,
                                      std::shared_ptr<asio::steady_timer> timer) {
  auto q = std::dynamic_pointer_cast<quic::QuicConn>(conn->mux);
  if (!q) co_return;
  SteadyClock::duration interval;
  {
    auto host = weak.lock();
    if (!host) co_return;
    interval = host->cfg_.quic_ping_interval;
  }
  StreamPtr stream;
  std::uint64_t seen = q->stats().packets_received;
  auto heard = SteadyClock::now();
  bool done = false;
  while (!done) {
    timer->expires_after(interval / 2);
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec || q->is_closed()) break;
    if (const auto now_seen = q->stats().packets_received; now_seen != seen) {
      seen = now_seen;  // the server spoke: no need to ask
      heard = SteadyClock::now();
      continue;
    }
    if (SteadyClock::now() - heard < interval) continue;
    for (int attempt = 0; attempt < 2 && !q->is_closed(); ++attempt) {
      const bool reused = static_cast<bool>(stream);
      if (!stream) {
        auto host = weak.lock();
        if (!host || host->closed_) {
          done = true;
          break;
        }
        auto ctx = Context::with_timeout(host->ex_, interval);
        std::vector<std::string> protos;
        protos.emplace_back(ping::kProtocol);
        auto s = co_await host->open_on(conn, ctx, std::move(protos));
        host.reset();
        if (!s) break;
        stream = std::move(*s);
      }
      if (co_await ping::ping(*stream, interval)) break;
      stream->reset();
      stream.reset();
      if (!reused) break;
    }
    seen = q->stats().packets_received;
    heard = SteadyClock::now();
  }
  if (stream) stream->reset();
}

}  // namespace peerexit::p2p
