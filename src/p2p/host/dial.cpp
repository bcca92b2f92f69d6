// Connecting to a peer: resolve its addresses, dial them in turn through
// the transports, and start the first connection that stands.
#include <algorithm>
#include <optional>
#include <set>

#include "p2p/host/conn.hpp"
#include "p2p/host/leased_stream.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p {
namespace {

Error host_closed() { return Error(make_error_code(errc::closed), "host is closed"); }

// `e` as the failure of one of the peer's addresses.
Error at(const multiaddr::Multiaddr& addr, const Error& e) {
  return Error(e.code(), "[" + addr.to_string() + "] " + e.text());
}

Error dial_error(const PeerId& peer, const std::vector<Error>& errors) {
  std::string text = "failed to dial " + peer.to_string() + ": all dials failed";
  for (const auto& e : errors) text += "\n  * " + e.text();
  return Error(text).with_causes(errors);
}

// dns/dns4/dns6 first components become ip4/ip6 ones, one address per
// resolved IP; anything else is returned as it is.
awaitable<Result<std::vector<multiaddr::Multiaddr>>> resolve(const Context& ctx, asio::any_io_executor ex,
                                                             multiaddr::Multiaddr addr) {
  const auto& comps = addr.components();
  if (comps.empty()) co_return fail("empty address");
  auto code = comps[0].code;
  if (code != multiaddr::DNS && code != multiaddr::DNS4 && code != multiaddr::DNS6) {
    co_return std::vector<multiaddr::Multiaddr>{addr};
  }
  std::string name(comps[0].value.begin(), comps[0].value.end());
  // Asio runs getaddrinfo on a thread of its own, off the network thread.
  asio::ip::tcp::resolver resolver(ex);
  auto reg = ctx.on_done([&resolver] { resolver.cancel(); });
  error_code ec;
  asio::ip::tcp::resolver::results_type results;
  if (code == multiaddr::DNS) {
    results = co_await resolver.async_resolve(name, "0", asio::redirect_error(use_awaitable, ec));
  } else {
    results = co_await resolver.async_resolve(code == multiaddr::DNS4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
                                              name, "0", asio::redirect_error(use_awaitable, ec));
  }
  if (ctx.done()) co_return fail(Error(ctx.err()));
  if (ec) co_return fail(Error(ec, "resolving " + name + ": " + ec.message()));
  std::string rest;
  for (std::size_t i = 1; i < comps.size(); ++i) rest += comps[i].to_string();
  std::vector<multiaddr::Multiaddr> out;
  std::set<asio::ip::address> seen;
  for (const auto& r : results) {
    auto ip = r.endpoint().address();
    if (!seen.insert(ip).second) continue;
    auto m = multiaddr::Multiaddr::parse((ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() + rest);
    if (m) out.push_back(std::move(*m));
  }
  if (out.empty()) co_return fail("resolving " + name + ": no addresses");
  co_return out;
}

}  // namespace

awaitable<Status> Host::Connect(const Context& ctx, const AddrInfo& peer) {
  auto self = shared_from_this();  // the host stays while we dial
  if (closed_) co_return fail(host_closed());
  if (peer.id == id()) co_return fail("dial to self attempted");
  if (conns_.count(peer.id)) co_return Status{};
  if (peer.addrs.empty()) co_return fail("failed to dial " + peer.id.to_string() + ": no addresses");

  std::vector<Error> errors;
  for (const auto& addr : peer.addrs) {
    if (ctx.done()) break;
    auto lease = rcmgr_.open_connection(Direction::outbound, true, kConnMemory);
    if (!lease) {
      errors.push_back(at(addr, lease.error()));
      continue;
    }
    auto d = co_await dial_one(ctx, addr, peer.id);
    if (!d) {
      errors.push_back(at(addr, d.error()));
      continue;
    }
    if (closed_) {
      d->conn->close();
      co_return fail(host_closed());
    }
    auto conn = make_conn(*d, std::move(*lease), peer.id);
    if (!conn) {
      errors.push_back(at(addr, conn.error()));
      continue;
    }
    start_conn(*conn);
    if (auto st = co_await confirm(ctx, *conn, d->confirmed); !st) {
      errors.push_back(at(addr, st.error()));
      continue;
    }
    if (closed_) {
      (*conn)->mux->close();
      co_return fail(host_closed());
    }
    add_conn(*conn);
    start_quic_pings(*conn);
    co_return Status{};
  }
  if (errors.empty() && ctx.done()) co_return fail(Error(ctx.err()));
  co_return fail(dial_error(peer.id, errors));
}

// The connection `d` dialled, counted for `peer`; its muxer is not started
// yet. The peer's proven key goes to the peer store.
Result<std::shared_ptr<Host::Conn>> Host::make_conn(DialedConn& d, ResourceManager::ConnLease lease,
                                                    const PeerId& peer) {
  if (auto st = rcmgr_.set_peer(lease, peer); !st) {
    d.conn->close();
    return fail(st.error());
  }
  auto conn = std::make_shared<Conn>();
  conn->id = next_conn_id_++;
  conn->peer = peer;
  conn->mux = std::move(d.conn);
  conn->remote_addr = d.remote_addr;
  conn->remote_addr_text = d.remote_addr.to_string();
  conn->opened = SteadyClock::now();
  conn->lease = std::move(lease);
  peers_->set_key(peer, d.remote_key);
  return conn;
}

// Streams the peer opens are served from now on, and we ask the peer who
// it is.
void Host::start_conn(const std::shared_ptr<Conn>& conn) {
  std::weak_ptr<Host> weak = weak_from_this();
  std::weak_ptr<Conn> weak_conn = conn;
  auto ex = ex_;
  conn->mux->set_accept_handler([weak, weak_conn, ex](StreamPtr s) {
    auto c = weak_conn.lock();
    if (!c) {
      s->reset();
      return;
    }
    asio::co_spawn(ex, serve_inbound(weak, std::move(c), std::move(s)), swallow);
  });
  conn->mux->set_closed_handler([weak, weak_conn](const Error& why) {
    auto h = weak.lock();
    auto c = weak_conn.lock();
    if (h && c) h->on_conn_closed(c, why.text());
  });
  conn->mux->start();
  asio::co_spawn(ex_, identify_conn(weak, conn), swallow);
}

// Waits until the peer accepted the connection (when the transport needs
// that); a refused or ended connection is closed and its lease given back.
awaitable<Status> Host::confirm(const Context& ctx, std::shared_ptr<Conn> conn,
                                std::shared_ptr<Confirmation> confirmed) {
  if (confirmed) {
    auto st = co_await confirmed->wait(ctx);
    if (!st) {
      conn->mux->close();
      conn->lease.release();
      co_return st;
    }
  }
  if (conn->mux->is_closed()) {
    conn->lease.release();
    co_return fail(Error(make_error_code(errc::closed), "connection closed"));
  }
  co_return Status{};
}

// One address: a /p2p/ part must name the peer; /dnsaddr/ names expand
// into the addresses they stand for.
awaitable<Result<DialedConn>> Host::dial_one(const Context& ctx, multiaddr::Multiaddr addr, const PeerId& peer) {
  if (auto split = addr.split_p2p()) {
    auto id = PeerId::from_bytes(split->second);
    if (!id || *id != peer) co_return fail("address is for another peer: " + addr.to_string());
    addr = std::move(split->first);
  }
  std::vector<multiaddr::Multiaddr> candidates;
  if (!addr.empty() && addr.components()[0].code == multiaddr::DNSADDR) {
    // A named local, not a temporary, in the co_await: g++ 12 destroys such
    // temporaries twice.
    TxtLookup lookup = cfg_.txt_lookup;
    if (!lookup) lookup = system_txt_lookup;
    // Started on first use: a process with no other thread keeps malloc's
    // lock-free path (most agents never dial a dnsaddr).
    if (!blocking_) blocking_ = std::make_unique<asio::thread_pool>(1);
    auto expanded = co_await resolve_dnsaddr(ctx, *blocking_, std::move(lookup), addr, peer);
    if (!expanded) co_return fail(expanded.error());
    candidates = std::move(*expanded);
  } else {
    candidates.push_back(std::move(addr));
  }
  std::vector<Error> errors;
  for (const auto& cand : candidates) {
    if (auto done = co_await dial_resolved(ctx, cand, peer, errors)) co_return std::move(*done);
  }
  if (errors.size() == 1) co_return fail(errors.front());
  std::string text;
  for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e.text();
  co_return fail(Error(text).with_causes(errors));
}

// One candidate address: its dns names resolved, each resulting address
// dialled by the first transport that handles it. The connection, or the
// end of ctx; nullopt (the failures added to `errors`) when none works.
awaitable<std::optional<Result<DialedConn>>> Host::dial_resolved(const Context& ctx,
                                                                 const multiaddr::Multiaddr& addr,
                                                                 const PeerId& peer, std::vector<Error>& errors) {
  if (addr.has(multiaddr::QUIC)) {
    errors.emplace_back("QUIC draft-29 has been removed, QUIC (RFC 9000) is accessible with /quic-v1: " +
                        addr.to_string());
    co_return std::nullopt;
  }
  auto resolved = co_await resolve(ctx, ex_, addr);
  if (!resolved) {
    errors.push_back(resolved.error());
    co_return std::nullopt;
  }
  for (const auto& a : *resolved) {
    if (ctx.done()) co_return Result<DialedConn>(fail(Error(ctx.err())));
    auto it = std::find_if(transports_.begin(), transports_.end(), [&a](const auto& t) { return t->can_dial(a); });
    if (it == transports_.end()) {
      errors.emplace_back("transport not supported: " + a.to_string());
      continue;
    }
    std::shared_ptr<Transport> t = *it;
    auto d = co_await t->dial(ctx, a, peer);
    if (d) co_return std::move(d);
    errors.push_back(d.error());
  }
  co_return std::nullopt;
}

}  // namespace peerexit::p2p
