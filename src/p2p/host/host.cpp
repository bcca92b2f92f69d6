#include "p2p/host/host.hpp"

#include <algorithm>
#include <set>

#include "build_info.hpp"
#include "p2p/host/connmgr.hpp"
#include "p2p/host/tcp_transport.hpp"
#include "p2p/identify/service.hpp"
#include "p2p/ping/ping.hpp"
#include "p2p/quic/transport.hpp"
#include "p2p/mss/negotiate.hpp"
#include "p2p/tls/transport.hpp"
#include "p2p/yamux/frame.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p {

struct Host::Conn {
  std::uint64_t id = 0;
  PeerId peer;
  MuxedConnPtr mux;
  multiaddr::Multiaddr remote_addr;
  SteadyClock::time_point opened;
  ResourceManager::ConnLease lease;
  bool registered = false;  // counted in conns_ (and announced)
  std::shared_ptr<asio::steady_timer> ping_timer;  // QUIC: the quiet-connection ping
};

namespace {

// What a peer may make a new stream buffer before any window update (a QUIC
// connection's window bounds all its streams).
constexpr std::int64_t kStreamMemory = yamux::kInitialWindow;
// What a connection holds whatever its streams do: the muxer's read chunk
// and its queue of frames for the peer.
constexpr std::int64_t kConnMemory = (64 + 256) * 1024;

// A stream's reservation, asked whenever the stream wants a larger window.
class LeaseBudget final : public MemoryBudget {
 public:
  explicit LeaseBudget(ResourceManager::StreamLease l) : lease(std::move(l)) {}
  bool grow(std::size_t bytes) override {
    return static_cast<bool>(lease.reserve_memory(static_cast<std::int64_t>(bytes), kGrowthPriority));
  }
  bool take(std::size_t bytes) override {
    return static_cast<bool>(lease.reserve_memory(static_cast<std::int64_t>(bytes), kAlwaysPriority));
  }
  void give_back(std::size_t bytes) override { lease.release_memory(static_cast<std::int64_t>(bytes)); }
  ResourceManager::StreamLease lease;
};

// A negotiated stream that holds its resource reservation until dropped.
class LeasedStream final : public Stream {
 public:
  LeasedStream(StreamPtr inner, std::shared_ptr<LeaseBudget> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {
    set_protocol(inner_->protocol());
    set_remote_peer(inner_->remote_peer());
    set_remote_addr(inner_->remote_addr());
  }
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    return inner_->read_some(buf, ec);
  }
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    return inner_->write_all(buf, ec);
  }
  void close() override { inner_->close(); }
  void close_write() override { inner_->close_write(); }
  void reset() override { inner_->reset(); }
  void set_reset_handler(std::function<void()> h) override { inner_->set_reset_handler(std::move(h)); }
  std::shared_ptr<MemoryBudget> memory_budget() const override { return budget_; }
  void set_read_deadline(SteadyClock::time_point when) override { inner_->set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<LeaseBudget> budget_;
};

// Exceptions must not escape a detached coroutine; handlers are not supposed
// to throw, and if one does the stream is simply dropped.
void swallow(std::exception_ptr) {}

const std::vector<std::string>& builtin_protocols() {
  static const std::vector<std::string> p = {
      std::string(identify::kProtocol), std::string(identify::kPushProtocol),
      std::string(identify::kDeltaProtocol), std::string(ping::kProtocol)};
  return p;
}

Error dial_error(const PeerId& peer, const std::vector<Error>& errors) {
  std::string text = "failed to dial " + peer.to_string() + ": all dials failed";
  for (const auto& e : errors) text += "\n  * " + e.text();
  return Error(text).with_causes(errors);
}

void merge_info(PeerInfo& info, const identify::Message& m) {
  if (m.public_key) {
    if (auto k = crypto::PublicKey::unmarshal(*m.public_key)) info.key = *k;
  }
  if (m.protocol_version) info.protocol_version = *m.protocol_version;
  if (m.agent_version) info.agent_version = *m.agent_version;
  if (!m.protocols.empty()) info.protocols = m.protocols;
}

}  // namespace

// ---- Subscription

Subscription::Subscription(asio::any_io_executor ex) : wake_(ex, SteadyClock::time_point::max()) {}

awaitable<std::optional<ConnectednessEvent>> Subscription::next() {
  while (!closed_ && head_ == queue_.size()) {
    wake_.expires_at(SteadyClock::time_point::max());
    error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  if (closed_) co_return std::nullopt;
  ConnectednessEvent e = std::move(queue_[head_++]);
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  }
  co_return e;
}

void Subscription::push(ConnectednessEvent e) {
  if (closed_) return;
  queue_.push_back(std::move(e));
  wake_.cancel();
}

void Subscription::close() {
  closed_ = true;
  queue_.clear();
  head_ = 0;
  wake_.cancel();
}

// ---- Host

Host::Host(asio::any_io_executor ex, HostConfig cfg)
    : ex_(std::move(ex)), cfg_(std::move(cfg)), rcmgr_(cfg_.limits) {}

Host::~Host() {
  Close();
  // A lookup still running finishes within the resolver's own time limits.
  if (blocking_) blocking_->join();
}

Result<std::shared_ptr<Host>> Host::New(asio::any_io_executor ex, HostConfig cfg) {
  if (!cfg.identity.evp()) return fail("host needs an identity key");
  auto identity = tls::Identity::make(cfg.identity);
  if (!identity) return fail(identity.error());
  auto seq = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto record = identify::make_signed_record(cfg.identity, seq, {});
  if (!record) return fail(record.error());

  std::shared_ptr<Host> h(new Host(ex, std::move(cfg)));
  h->agent_ = h->cfg_.user_agent.empty() ? std::string(build::kBuildId) : h->cfg_.user_agent;
  h->identity_ = std::move(*identity);
  h->signed_record_ = std::move(*record);
  h->transports_.push_back(std::make_shared<TcpTransport>(ex, h->identity_));
  h->blocking_ = std::make_unique<asio::thread_pool>(1);
  if (h->cfg_.enable_quic) h->transports_.push_back(std::make_shared<quic::QuicTransport>(ex, h->identity_));
  h->start_trim_timer();
  return h;
}

const PeerId& Host::id() const { return identity_->id(); }

void Host::AddTransport(std::shared_ptr<Transport> t) { transports_.insert(transports_.begin(), std::move(t)); }

void Host::SetStreamHandler(std::string protocol, StreamHandler h) { handlers_[std::move(protocol)] = std::move(h); }

void Host::RemoveStreamHandler(const std::string& protocol) { handlers_.erase(protocol); }

std::vector<std::string> Host::Protocols() const {
  std::set<std::string> all(builtin_protocols().begin(), builtin_protocols().end());
  for (const auto& [p, h] : handlers_) all.insert(p);
  return {all.begin(), all.end()};
}

Result<std::shared_ptr<Subscription>> Host::SubscribeConnectedness() {
  if (closed_) return fail(Error(make_error_code(errc::closed), "host is closed"));
  auto s = std::make_shared<Subscription>(ex_);
  std::erase_if(subs_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
  subs_.push_back(s);
  return s;
}

void Host::emit(const PeerId& peer, Connectedness c, const std::string& reason) {
  for (auto& w : subs_) {
    if (auto s = w.lock()) s->push({peer, c, reason});
  }
}

Connectedness Host::ConnectednessOf(const PeerId& peer) const {
  return conns_.count(peer) ? Connectedness::Connected : Connectedness::NotConnected;
}

std::optional<PeerInfo> Host::PeerInfoOf(const PeerId& peer) const {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::size_t Host::NumConnections() const {
  std::size_t n = 0;
  for (const auto& [p, v] : conns_) n += v.size();
  return n;
}

// ---- dialling

namespace {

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
    auto expanded = co_await resolve_dnsaddr(ctx, *blocking_, std::move(lookup), addr, peer);
    if (!expanded) co_return fail(expanded.error());
    candidates = std::move(*expanded);
  } else {
    candidates.push_back(std::move(addr));
  }
  std::vector<Error> errors;
  for (const auto& cand : candidates) {
    if (cand.has(multiaddr::QUIC)) {
      errors.emplace_back("QUIC draft-29 has been removed, QUIC (RFC 9000) is accessible with /quic-v1: " +
                          cand.to_string());
      continue;
    }
    auto resolved = co_await resolve(ctx, ex_, cand);
    if (!resolved) {
      errors.push_back(resolved.error());
      continue;
    }
    for (const auto& a : *resolved) {
      if (ctx.done()) co_return fail(Error(ctx.err()));
      std::shared_ptr<Transport> t;
      for (const auto& c : transports_) {
        if (c->can_dial(a)) {
          t = c;
          break;
        }
      }
      if (!t) {
        errors.emplace_back("transport not supported: " + a.to_string());
        continue;
      }
      auto d = co_await t->dial(ctx, a, peer);
      if (d) co_return d;
      errors.push_back(d.error());
    }
  }
  if (errors.size() == 1) co_return fail(errors.front());
  std::string text;
  for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e.text();
  co_return fail(Error(text).with_causes(errors));
}

awaitable<void> serve_inbound(std::weak_ptr<Host> weak, std::shared_ptr<Host::Conn> conn, StreamPtr s);
awaitable<void> identify_peer(std::weak_ptr<Host> weak, std::shared_ptr<Host::Conn> conn);
awaitable<void> ping_quiet_quic(std::weak_ptr<Host> weak, std::shared_ptr<Host::Conn> conn,
                                std::shared_ptr<asio::steady_timer> timer);

awaitable<Status> Host::Connect(const Context& ctx, const AddrInfo& peer) {
  auto self = shared_from_this();  // the host stays while we dial
  if (closed_) co_return fail(Error(make_error_code(errc::closed), "host is closed"));
  if (peer.id == id()) co_return fail("dial to self attempted");
  if (conns_.count(peer.id)) co_return Status{};
  if (peer.addrs.empty()) co_return fail("failed to dial " + peer.id.to_string() + ": no addresses");

  std::vector<Error> errors;
  for (const auto& addr : peer.addrs) {
    if (ctx.done()) break;
    auto lease = rcmgr_.open_connection(Direction::outbound, true, kConnMemory);
    if (!lease) {
      errors.push_back(Error(lease.error().code(), "[" + addr.to_string() + "] " + lease.error().text()));
      continue;
    }
    auto d = co_await dial_one(ctx, addr, peer.id);
    if (!d) {
      errors.push_back(Error(d.error().code(), "[" + addr.to_string() + "] " + d.error().text()));
      continue;
    }
    if (closed_) {
      d->conn->close();
      co_return fail(Error(make_error_code(errc::closed), "host is closed"));
    }
    if (auto st = rcmgr_.set_peer(*lease, peer.id); !st) {
      d->conn->close();
      errors.push_back(Error(st.error().code(), "[" + addr.to_string() + "] " + st.error().text()));
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->id = next_conn_id_++;
    conn->peer = peer.id;
    conn->mux = d->conn;
    conn->remote_addr = d->remote_addr;
    conn->opened = SteadyClock::now();
    conn->lease = std::move(*lease);
    peers_[peer.id].key = d->remote_key;

    std::weak_ptr<Host> weak = self;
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
    asio::co_spawn(ex_, identify_peer(weak, conn), swallow);

    if (d->confirmed) {
      auto st = co_await d->confirmed->wait(ctx);
      if (!st) {
        conn->mux->close();
        conn->lease.release();
        errors.push_back(Error(st.error().code(), "[" + addr.to_string() + "] " + st.error().text()));
        continue;
      }
    }
    if (conn->mux->is_closed()) {
      conn->lease.release();
      errors.push_back(Error(make_error_code(errc::closed), "[" + addr.to_string() + "] connection closed"));
      continue;
    }
    if (closed_) {
      conn->mux->close();
      co_return fail(Error(make_error_code(errc::closed), "host is closed"));
    }
    add_conn(conn);
    if (cfg_.quic_ping_interval > SteadyClock::duration::zero() &&
        std::dynamic_pointer_cast<quic::QuicConn>(conn->mux)) {
      conn->ping_timer = std::make_shared<asio::steady_timer>(ex_);
      asio::co_spawn(ex_, ping_quiet_quic(weak, conn, conn->ping_timer), swallow);
    }
    co_return Status{};
  }
  if (errors.empty() && ctx.done()) co_return fail(Error(ctx.err()));
  co_return fail(dial_error(peer.id, errors));
}

void Host::add_conn(std::shared_ptr<Conn> c) {
  c->registered = true;
  auto& list = conns_[c->peer];
  list.push_back(c);
  if (list.size() == 1) emit(c->peer, Connectedness::Connected);
}

void Host::on_conn_closed(const std::shared_ptr<Conn>& c, const std::string& reason) {
  c->lease.release();
  if (c->ping_timer) c->ping_timer->cancel();
  if (!c->registered) return;
  c->registered = false;
  auto it = conns_.find(c->peer);
  if (it == conns_.end()) return;
  std::erase(it->second, c);
  if (it->second.empty()) {
    conns_.erase(it);
    emit(c->peer, Connectedness::NotConnected, reason);
  }
}

// ---- streams

awaitable<Result<StreamPtr>> Host::open_on(std::shared_ptr<Conn> conn, const Context& ctx,
                                           std::vector<std::string> protocols) {
  if (protocols.empty()) co_return fail("no protocols to negotiate");
  auto lease = rcmgr_.open_stream(conn->peer, Direction::outbound, kStreamMemory);
  if (!lease) co_return fail(lease.error());
  auto budget = std::make_shared<LeaseBudget>(std::move(*lease));
  auto opened = co_await conn->mux->open_stream();
  if (!opened) co_return fail(opened.error());
  StreamPtr s = std::move(*opened);
  s->set_memory_budget(budget);
  std::weak_ptr<Stream> weak = s;
  auto reg = ctx.on_done([weak] {
    if (auto st = weak.lock()) st->reset();
  });
  auto proto = co_await mss::select_one_of(*s, protocols);
  if (ctx.done()) {
    s->reset();
    co_return fail(Error(ctx.err()));
  }
  if (!proto) {
    s->reset();
    co_return fail(proto.error());
  }
  if (auto st = rcmgr_.set_protocol(budget->lease, *proto); !st) {
    s->reset();
    co_return fail(st.error());
  }
  s->set_protocol(*proto);
  co_return std::make_shared<LeasedStream>(std::move(s), std::move(budget));
}

awaitable<Result<StreamPtr>> Host::NewStream(const Context& ctx, const PeerId& peer,
                                             std::vector<std::string> protocols) {
  auto self = shared_from_this();
  if (closed_) co_return fail(Error(make_error_code(errc::closed), "host is closed"));
  auto it = conns_.find(peer);
  if (it == conns_.end() || it->second.empty()) co_return fail("no connection to " + peer.to_string());
  co_return co_await open_on(it->second.back(), ctx, std::move(protocols));
}

// Our identify answer on one connection.
static identify::Message identify_message(const Host& h, const std::string& agent,
                                          const std::vector<std::uint8_t>& record, const crypto::PublicKey& key,
                                          const multiaddr::Multiaddr& observed) {
  identify::Message m;
  m.public_key = key.marshal();
  m.protocols = h.Protocols();
  if (!observed.empty()) m.observed_addr = observed.bytes();
  m.protocol_version = std::string(identify::kProtocolVersion);
  m.agent_version = agent;
  m.signed_peer_record = record;
  return m;
}

awaitable<void> serve_inbound(std::weak_ptr<Host> weak, std::shared_ptr<Host::Conn> conn, StreamPtr s) {
  auto host = weak.lock();
  if (!host || host->closed_) {
    s->reset();
    co_return;
  }
  auto lease = host->rcmgr_.open_stream(conn->peer, Direction::inbound, kStreamMemory);
  if (!lease) {
    s->reset();
    co_return;
  }
  auto budget = std::make_shared<LeaseBudget>(std::move(*lease));
  s->set_memory_budget(budget);
  std::vector<std::string> protos = host->Protocols();
  auto timeout = host->cfg_.negotiate_timeout;
  host.reset();  // a slow peer must not keep the host alive

  s->set_read_deadline(SteadyClock::now() + timeout);
  auto proto = co_await mss::negotiate(*s, [&protos](std::string_view p) {
    return std::find(protos.begin(), protos.end(), p) != protos.end();
  });
  if (!proto) {
    s->reset();
    co_return;
  }
  s->set_read_deadline(SteadyClock::time_point::max());

  host = weak.lock();
  if (!host || host->closed_) {
    s->reset();
    co_return;
  }
  if (auto st = host->rcmgr_.set_protocol(budget->lease, *proto); !st) {
    s->reset();
    co_return;
  }
  s->set_protocol(*proto);
  s->set_remote_peer(conn->peer);
  s->set_remote_addr(conn->remote_addr.to_string());
  StreamPtr stream = std::make_shared<LeasedStream>(std::move(s), std::move(budget));

  if (*proto == identify::kProtocol) {
    auto msg = identify_message(*host, host->agent_, host->signed_record_, host->identity_->key().public_key(),
                                conn->remote_addr);
    host.reset();
    co_await identify::respond(*stream, msg);
    co_return;
  }
  if (*proto == identify::kPushProtocol || *proto == identify::kDeltaProtocol) {
    host.reset();
    identify::Message update;
    identify::Delta delta;
    bool ok = false;
    if (*proto == identify::kPushProtocol) {
      ok = static_cast<bool>(co_await identify::read_messages(*stream, update));
    } else {
      auto d = co_await identify::read_delta(*stream);
      if ((ok = static_cast<bool>(d))) delta = std::move(*d);
    }
    if (!ok) {
      stream->reset();
      co_return;
    }
    stream->close();
    host = weak.lock();
    if (!host) co_return;
    auto& info = host->peers_[conn->peer];
    merge_info(info, update);
    for (const auto& p : delta.added) {
      if (std::find(info.protocols.begin(), info.protocols.end(), p) == info.protocols.end()) {
        info.protocols.push_back(p);
      }
    }
    for (const auto& p : delta.removed) std::erase(info.protocols, p);
    co_return;
  }
  if (*proto == ping::kProtocol) {
    host.reset();
    co_await ping::serve(std::move(stream));
    co_return;
  }
  auto it = host->handlers_.find(*proto);
  if (it == host->handlers_.end()) {
    stream->reset();
    co_return;
  }
  Host::StreamHandler handler = it->second;
  host.reset();
  co_await handler(std::move(stream));
}

awaitable<void> identify_peer(std::weak_ptr<Host> weak, std::shared_ptr<Host::Conn> conn) {
  auto host = weak.lock();
  if (!host) co_return;
  auto ctx = Context::with_timeout(host->ex_, host->cfg_.identify_timeout);
  std::vector<std::string> protos;
  protos.emplace_back(identify::kProtocol);
  auto s = co_await host->open_on(conn, ctx, std::move(protos));
  host.reset();
  if (!s) co_return;
  StreamPtr stream = std::move(*s);
  std::weak_ptr<Stream> ws = stream;
  auto reg = ctx.on_done([ws] {
    if (auto st = ws.lock()) st->reset();
  });
  identify::Message msg;
  auto st = co_await identify::read_messages(*stream, msg);
  if (!st || ctx.done()) {
    stream->reset();
    co_return;
  }
  stream->close();
  host = weak.lock();
  if (!host) co_return;
  merge_info(host->peers_[conn->peer], msg);
}

// One QUIC connection's pings: one whenever nothing has come from the
// server for an interval (looked at every half interval), on a stream kept
// for the purpose (go-libp2p resets an idle ping stream after 10 s; then
// one fresh stream is tried at once). A failed ping ends nothing by
// itself: the connection ends on the signals the ping draws (a stateless
// reset, lasting ICMP errors) or at its idle timeout, so a slow answer on
// a loaded machine costs nothing.
awaitable<void> ping_quiet_quic(std::weak_ptr<Host> weak, std::shared_ptr<Host::Conn> conn,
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

// ---- connection manager

awaitable<void> trim_loop(std::weak_ptr<Host> weak, std::shared_ptr<asio::steady_timer> timer,
                          SteadyClock::duration interval) {
  for (;;) {
    timer->expires_after(interval);
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto h = weak.lock();
    if (!h || h->closed_) co_return;
    h->trim_connections();
  }
}

void Host::start_trim_timer() {
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  trim_timer_ = timer;
  asio::co_spawn(ex_, trim_loop(weak_from_this(), timer, cfg_.connmgr.trim_interval), swallow);
}

void Host::trim_connections() {
  std::vector<TrimCandidate> all;
  std::map<std::uint64_t, std::shared_ptr<Conn>> by_id;
  for (const auto& [peer, list] : conns_) {
    for (const auto& c : list) {
      all.push_back({c->id, c->opened});
      by_id[c->id] = c;
    }
  }
  for (auto id : select_trim(std::move(all), cfg_.connmgr, SteadyClock::now())) by_id[id]->mux->close();
}

void Host::ClosePeer(const PeerId& peer) {
  auto it = conns_.find(peer);
  if (it == conns_.end()) return;
  // Closing reports back through on_conn_closed, which edits the list.
  auto list = it->second;
  for (auto& c : list) c->mux->close();
}

Status Host::Close() {
  if (closed_) return {};
  closed_ = true;
  if (auto t = trim_timer_.lock()) t->cancel();
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [peer, list] : conns) {
    for (auto& c : list) {
      c->registered = false;
      if (c->ping_timer) c->ping_timer->cancel();
      c->mux->close();
      if (!c->mux->gone()) closing_.push_back(c->mux);
      c->lease.release();
    }
    emit(peer, Connectedness::NotConnected);
  }
  for (auto& w : subs_) {
    if (auto s = w.lock()) s->close();
  }
  subs_.clear();
  return {};
}

awaitable<void> Host::WaitClosed(SteadyClock::duration limit) {
  auto self = shared_from_this();
  const auto deadline = SteadyClock::now() + limit;
  asio::steady_timer tick(ex_);
  // A few milliseconds between looks: this runs once, at shutdown.
  for (;;) {
    std::erase_if(closing_, [](const std::shared_ptr<MuxedConn>& m) { return m->gone(); });
    if (closing_.empty() || SteadyClock::now() >= deadline) break;
    tick.expires_after(std::chrono::milliseconds(5));
    error_code ignored;
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  closing_.clear();
}

}  // namespace peerexit::p2p
