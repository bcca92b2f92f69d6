/*
 * Creates a host, keeps its table of connections per peer and takes both down again. New prepares
 * the identity and signed record before a Host exists, so a failure there leaves nothing to undo.
 * add_conn and on_conn_closed are a pair: the first connection to a peer and the loss of its last
 * one become events, while those in between change only the table. Close empties the table itself
 * and parks muxers that still have something to send in closing_, which WaitClosed then polls
 * until they are gone or time is up.
 */
#include "p2p/host/host.hpp"

#include "build_info.hpp"
#include "p2p/host/conn.hpp"
#include "p2p/host/identify_handlers.hpp"
#include "p2p/host/leased_stream.hpp"
#include "p2p/host/tcp_transport.hpp"
#include "p2p/identify/service.hpp"
#include "p2p/ping/ping.hpp"
#include "p2p/quic/transport.hpp"
#include "p2p/tls/transport.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p {
namespace {

Error host_closed() { return Error(make_error_code(errc::closed), "host is closed"); }

}  // namespace

Host::Host(asio::any_io_executor ex, HostConfig cfg)
    : ex_(std::move(ex)), cfg_(std::move(cfg)), rcmgr_(cfg_.limits) {}

Host::~Host() {
  // Runs before any member is destroyed, so connections and subscribers are shut down while the
  // resource manager and tables they use still exist.
  Close();
  // A lookup still running finishes within the resolver's own time limits.
  if (blocking_) blocking_->join();
}

Result<std::shared_ptr<Host>> Host::New(asio::any_io_executor ex, HostConfig cfg) {
  if (!cfg.identity.evp()) return fail("host needs an identity key");
  auto identity = tls::Identity::make(cfg.identity);
  if (!identity) return fail(identity.error());
  // Nanoseconds since the epoch serve as the record's sequence number, so a later start outranks
  // an earlier one as long as the system clock has not gone back.
  auto seq = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto record = identify::make_signed_record(cfg.identity, seq, {});
  if (!record) return fail(record.error());

  // The constructor is private, which rules out make_shared. From here cfg is moved from, so
  // everything below reads h->cfg_.
  std::shared_ptr<Host> h(new Host(ex, std::move(cfg)));
  h->agent_ = h->cfg_.user_agent.empty() ? std::string(build::kBuildId) : h->cfg_.user_agent;
  h->identity_ = std::move(*identity);
  h->transports_.push_back(std::make_shared<TcpTransport>(ex, h->identity_));
  if (h->cfg_.enable_quic) h->transports_.push_back(std::make_shared<quic::QuicTransport>(ex, h->identity_));
  // Must wait until a shared_ptr owns the host: weak_from_this would give an empty pointer inside
  // the constructor.
  h->add_builtin_handlers(std::move(*record));
  h->start_trim_timer();
  return h;
}

// Identify, its push and delta, and ping answer like any protocol; the
// identify answer lists them with the rest.
void Host::add_builtin_handlers(std::vector<std::uint8_t> signed_record) {
  auto self = std::make_shared<identify::Message>();
  self->public_key = identity_->key().public_key().marshal();
  self->protocol_version = std::string(identify::kProtocolVersion);
  self->agent_version = agent_;
  self->signed_peer_record = std::move(signed_record);
  handlers_[std::string(identify::kProtocol)] = identify_responder(weak_from_this(), std::move(self));
  handlers_[std::string(identify::kPushProtocol)] = identify_push_receiver(peers_);
  handlers_[std::string(identify::kDeltaProtocol)] = identify_delta_receiver(peers_);
  handlers_[std::string(ping::kProtocol)] = ping::serve;
  refresh_protocols();
}

const PeerId& Host::id() const { return identity_->id(); }

// Inserting at the front makes the latest addition the first in line: adding A and then B gives B,
// A, TCP, QUIC.
void Host::AddTransport(std::shared_ptr<Transport> t) { transports_.insert(transports_.begin(), std::move(t)); }

void Host::SetStreamHandler(std::string protocol, StreamHandler h) {
  // A second handler for the same name replaces the first, built-in protocols included.
  handlers_[std::move(protocol)] = std::move(h);
  refresh_protocols();
}

void Host::RemoveStreamHandler(const std::string& protocol) {
  handlers_.erase(protocol);
  refresh_protocols();
}

std::vector<std::string> Host::Protocols() const { return *protocols_; }

// Handlers change rarely and streams arrive often: each inbound stream
// shares this list instead of copying the names.
void Host::refresh_protocols() {
  // A fresh list is built rather than the old one edited, because a negotiation in progress may
  // still hold the old one. Walking the map yields the names in sorted order, which the binary
  // search in negotiate_inbound depends on.
  auto list = std::make_shared<std::vector<std::string>>();
  list->reserve(handlers_.size());
  for (const auto& [p, h] : handlers_) list->push_back(p);
  protocols_ = std::move(list);
}

Result<std::shared_ptr<Subscription>> Host::SubscribeConnectedness() {
  if (closed_) return fail(host_closed());
  return subscribers_.add();
}

void Host::emit(const PeerId& peer, Connectedness c, const std::string& reason) {
  subscribers_.emit({peer, c, reason});
}

Connectedness Host::ConnectednessOf(const PeerId& peer) const {
  return conns_.count(peer) ? Connectedness::Connected : Connectedness::NotConnected;
}

std::optional<PeerInfo> Host::PeerInfoOf(const PeerId& peer) const { return peers_->find(peer); }

// Counts connections, not peers: one peer with two and another with one give 3.
std::size_t Host::NumConnections() const {
  std::size_t n = 0;
  for (const auto& [p, v] : conns_) n += v.size();
  return n;
}

void Host::add_conn(std::shared_ptr<Conn> c) {
  c->registered = true;
  auto& list = conns_[c->peer];
  list.push_back(c);
  // Only the step from none to one is reported; a second connection to the same peer is silent.
  if (list.size() == 1) emit(c->peer, Connectedness::Connected);
}

void Host::on_conn_closed(const std::shared_ptr<Conn>& c, const std::string& reason) {
  // The lease and timer are dealt with before the registered check, so a connection that never
  // reached the table gives back its resources too.
  c->lease.release();
  if (c->ping_timer) c->ping_timer->cancel();
  if (!c->registered) return;
  // Clearing the flag makes a repeated call stop above, so one loss cannot be reported twice.
  c->registered = false;
  auto it = conns_.find(c->peer);
  if (it == conns_.end()) return;
  std::erase(it->second, c);
  if (it->second.empty()) {
    conns_.erase(it);
    // The entry is erased before the event goes out, so the table already agrees with it. With two
    // connections, losing one leaves a list of one and no event; losing the other brings us here.
    emit(c->peer, Connectedness::NotConnected, reason);
  }
}

awaitable<Result<StreamPtr>> Host::open_on(std::shared_ptr<Conn> conn, const Context& ctx,
                                           std::vector<std::string> protocols) {
  co_return co_await open_leased_stream(rcmgr_, conn->mux, conn->peer, ctx, std::move(protocols));
}

awaitable<Result<StreamPtr>> Host::NewStream(const Context& ctx, const PeerId& peer,
                                             std::vector<std::string> protocols) {
  // Keeps the host, and with it the resource manager that open_on passes by reference, alive while
  // the coroutine is suspended.
  auto self = shared_from_this();
  if (closed_) co_return fail(host_closed());
  auto it = conns_.find(peer);
  if (it == conns_.end() || it->second.empty()) co_return fail("no connection to " + peer.to_string());
  // The back of the list is the connection added last.
  co_return co_await open_on(it->second.back(), ctx, std::move(protocols));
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
  // Set before anything is torn down, so a nested or later call returns at once.
  closed_ = true;
  if (auto t = trim_timer_.lock()) t->cancel();
  // The table is moved to a local so that nothing reached through mux->close() can change the
  // lists being walked; clear() then puts the moved-from map in a known state.
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [peer, list] : conns) {
    for (auto& c : list) {
      // With the flag off, on_conn_closed leaves the table alone and emits nothing, so a peer with
      // three connections gets the single event below instead.
      c->registered = false;
      if (c->ping_timer) c->ping_timer->cancel();
      c->mux->close();
      if (!c->mux->gone()) closing_.push_back(c->mux);
      c->lease.release();
    }
    // Has to come before close_all, while the subscriptions can still take the event.
    emit(peer, Connectedness::NotConnected);
  }
  subscribers_.close_all();
  return {};
}

awaitable<void> Host::WaitClosed(SteadyClock::duration limit) {
  auto self = shared_from_this();
  const auto deadline = SteadyClock::now() + limit;
  asio::steady_timer tick(ex_);
  // A few milliseconds between looks: this runs once, at shutdown.
  for (;;) {
    std::erase_if(closing_, [](const std::shared_ptr<MuxedConn>& m) { return m->gone(); });
    // Checked before the first sleep, so with nothing left to close the call returns without
    // waiting. The limit is rounded up to the next look: with 12 ms, looks come at about 0, 5, 10
    // and 15 ms, and the last one ends the loop.
    if (closing_.empty() || SteadyClock::now() >= deadline) break;
    tick.expires_after(std::chrono::milliseconds(5));
    error_code ignored;
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  // Lets go of muxers that were still not gone at the deadline.
  closing_.clear();
}

}  // namespace peerexit::p2p
