/*
 * Keeps counters for streams, connections, descriptors and memory per scope, and grants a lease
 * only if every scope it would enter has room. Each request builds the list of scopes concerned,
 * checks them all without changing anything, then adds the holding to all of them. Leases start in
 * the system scope plus either transient or, for streams, transient and the peer; naming the peer
 * or protocol later swaps transient for the specific scopes. A lease keeps a weak reference to the
 * shared state and subtracts the same holding when released, so it may outlive the manager. Map
 * entries exist only while something is counted in them, and are dropped once empty.
 */
#include "p2p/rcmgr/resource_manager.hpp"

#include <algorithm>
#include <array>
#include <unistd.h>

#include "metrics/stats.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p {

struct ResourceManager::Usage {
  int streams_in = 0, streams_out = 0, conns_in = 0, conns_out = 0, fds = 0;
  std::int64_t memory = 0;
  // True when nothing is counted, which is the condition for erasing the scope's map entry.
  bool empty() const {
    return streams_in == 0 && streams_out == 0 && conns_in == 0 && conns_out == 0 && fds == 0 && memory == 0;
  }
};

namespace {

using Usage = ResourceManager::Usage;

constexpr std::int64_t kMiB = 1024 * 1024;

// A total of 0 (memory size unknown) yields `lo`.
std::int64_t clamp_fraction(std::uint64_t total, std::uint64_t div, std::int64_t lo, std::int64_t hi) {
  return std::clamp(static_cast<std::int64_t>(total / div), lo, hi);
}

// What one lease holds, added to or taken from each scope it sits in.
struct Holding {
  Direction dir = Direction::outbound;
  int streams = 0, conns = 0, fds = 0;
  std::int64_t memory = 0;
};

// `sign` is 1 to take and -1 to give back; the one direction in `h` picks the counter for both
// streams and connections.
void apply(Usage& u, const Holding& h, int sign) {
  (h.dir == Direction::inbound ? u.streams_in : u.streams_out) += sign * h.streams;
  (h.dir == Direction::inbound ? u.conns_in : u.conns_out) += sign * h.conns;
  u.fds += sign * h.fds;
  u.memory += sign * h.memory;
}

bool within(int limit, int value) { return limit == kUnlimited || value <= limit; }

// Counts after adding `h` stay within every count limit of the scope.
bool counts_fit(const ScopeLimit& l, const Usage& u, const Holding& h) {
  // Only the kinds that `h` adds are checked, so a memory-only request is not refused because of
  // stream or connection counts.
  if (h.streams) {
    int in = u.streams_in + (h.dir == Direction::inbound ? h.streams : 0);
    int out = u.streams_out + (h.dir == Direction::outbound ? h.streams : 0);
    if (!within(l.streams, in + out) || !within(l.streams_in, in) || !within(l.streams_out, out)) return false;
  }
  if (h.conns) {
    int in = u.conns_in + (h.dir == Direction::inbound ? h.conns : 0);
    int out = u.conns_out + (h.dir == Direction::outbound ? h.conns : 0);
    if (!within(l.conns, in + out) || !within(l.conns_in, in) || !within(l.conns_out, out)) return false;
  }
  return !h.fds || within(l.fds, u.fds + h.fds);
}

// Priority 255 opens the whole budget (256/256). At priority 128 a 64 MiB budget admits up to 64 *
// 129 / 256 = 32.25 MiB in total, counting what is already used.
bool memory_fits(const ScopeLimit& l, std::int64_t used, std::int64_t more, std::uint8_t priority) {
  if (l.memory == kUnlimited || more <= 0) return true;
  // Budgets are at most a few GiB, so the product cannot overflow.
  std::int64_t threshold = l.memory * (1 + std::int64_t{priority}) / 256;
  return used + more <= threshold;
}

enum class Kind { system, transient, peer, protocol, protocol_peer, service, service_peer };

// One scope a lease sits in. Names are built only for refusals.
struct Scope {
  const ScopeLimit* limit = nullptr;
  Usage* usage = nullptr;
  Kind kind = Kind::system;
  // Both pointers borrow from the caller, so a Scope must not outlive the string and peer ID it
  // was built from.
  const std::string* name = nullptr;  // protocol or service
  const PeerId* peer = nullptr;

  std::string text() const {
    switch (kind) {
      case Kind::system: return "system";
      case Kind::transient: return "transient";
      case Kind::peer: return "peer:" + peer->to_string();
      case Kind::protocol: return "protocol:" + *name;
      case Kind::protocol_peer: return "protocol:" + *name + "-peer:" + peer->to_string();
      case Kind::service: return "service:" + *name;
      case Kind::service_peer: return "service:" + *name + "-peer:" + peer->to_string();
    }
    return "";
  }
};

// The scopes of one lease, at most six; kept off the heap as they are
// built on every change to a stream.
class Scopes {
 public:
  Scopes(std::initializer_list<Scope> l) {
    for (const auto& s : l) push_back(s);
  }
  // There is no bounds check: the longest list, a stream with a service, is system, peer,
  // protocol, protocol-peer, service and service-peer, which fills all six places.
  void push_back(const Scope& s) { at_[n_++] = s; }
  const Scope* begin() const { return at_.data(); }
  const Scope* end() const { return at_.data() + n_; }

 private:
  std::array<Scope, 6> at_;
  std::size_t n_ = 0;
};

Error exceeded(const std::string& scope, const char* what) {
  return Error(make_error_code(errc::limit_exceeded),
               scope + ": cannot reserve " + what + ": resource limit exceeded");
}

template <class Map, class Key>
void drop_if_empty(Map& m, const Key& k) {
  // Looks up with find, so a key that has no entry is left without one.
  auto it = m.find(k);
  if (it != m.end() && it->second.empty()) m.erase(it);
}

// First scope that cannot take `h` (at `priority` for its memory), if any.
std::optional<Error> refusal(const Scopes& scopes, const Holding& h, std::uint8_t priority,
                             const char* what) {
  // The order of the list decides which scope a refusal names. Nothing is changed here, so callers
  // can give up without undoing any counts.
  for (const auto& s : scopes) {
    if (!counts_fit(*s.limit, *s.usage, h)) return exceeded(s.text(), what);
    if (!memory_fits(*s.limit, s.usage->memory, h.memory, priority)) return exceeded(s.text(), "memory");
  }
  return std::nullopt;
}

void apply_all(const Scopes& scopes, const Holding& h, int sign) {
  for (const auto& s : scopes) apply(*s.usage, h, sign);
}

}  // namespace

ResourceLimits ResourceLimits::for_memory(std::uint64_t total) {
  ResourceLimits l;
  // Values follow ScopeLimit's field order: streams (total, in, out), connections (total, in,
  // out), descriptors, memory. With 4 GiB of RAM the system gets 4096 / 8 = 512 MiB, inside its
  // bounds.
  l.system = {16384, 4096, 16384, 1024, 256, 1024, 512, clamp_fraction(total, 8, 128 * kMiB, 1024 * kMiB)};
  l.transient = {512, 128, 512, 128, 32, 128, 128, 64 * kMiB};
  l.peer = {1024, 512, 1024, 16, 8, 16, 8, clamp_fraction(total, 128, 64 * kMiB, 128 * kMiB)};
  l.protocol = {4096, 1024, 4096, kUnlimited, kUnlimited, kUnlimited, kUnlimited,
                clamp_fraction(total, 64, 64 * kMiB, 128 * kMiB)};
  l.protocol_peer = {512, 128, 256, kUnlimited, kUnlimited, kUnlimited, kUnlimited,
                     clamp_fraction(total, 128, 16 * kMiB, 64 * kMiB)};
  l.conn = {kUnlimited, kUnlimited, kUnlimited, 1, 1, 1, 1, 1 * kMiB};
  l.stream = {1, 1, 1, kUnlimited, kUnlimited, kUnlimited, kUnlimited, 16 * kMiB};
  // The usual libp2p service limits. Their streams' memory still counts in
  // the protocol, peer and host budgets, so the services add counts only.
  ScopeLimit identify{128, 64, 64};
  ScopeLimit identify_peer{32, 16, 16};
  ScopeLimit ping{64, 64, 64};
  // The total binds as well as each direction: 2 inbound and 3 outbound pings each fit alone, but
  // together they make 5 and pass the total of 4.
  ScopeLimit ping_peer{4, 2, 3};
  l.services = {
      {"libp2p.identify", {"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/p2p/id/delta/1.0.0"}, identify, identify_peer},
      {"libp2p.ping", {"/ipfs/ping/1.0.0"}, ping, ping_peer},
  };
  return l;
}

ResourceLimits ResourceLimits::defaults() {
  // sysconf gives -1 when it cannot tell; the total then becomes 0 and each fraction falls to its
  // lower bound.
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  std::uint64_t total = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  return for_memory(total);
}

struct ResourceManager::State {
  // Leases keep pointers to elements of limits.services, so that vector must not change once
  // streams have been opened.
  ResourceLimits limits;
  Usage system, transient;
  // std::map leaves its elements in place while others are inserted or erased; the Usage pointers
  // kept in stream leases depend on that.
  std::map<PeerId, Usage> peers;
  std::map<std::string, Usage> protocols;
  std::map<std::pair<std::string, PeerId>, Usage> protocol_peers;
  std::map<std::string, Usage> services;
  std::map<std::pair<std::string, PeerId>, Usage> service_peers;

  // The first service that lists the protocol wins; nullptr means the stream gets no service
  // scopes.
  const ServiceLimit* service_of(const std::string& protocol) const {
    for (const auto& s : limits.services) {
      if (std::find(s.protocols.begin(), s.protocols.end(), protocol) != s.protocols.end()) return &s;
    }
    return nullptr;
  }

  // The scopes of a protocol (and its service) for one peer; map entries
  // are made here, so callers drop the empty ones on refusal.
  Scopes protocol_scopes(const std::string& protocol, const ServiceLimit* svc, const PeerId& peer) {
    // set_protocol picks the usages out of this list by position, so the order here and the
    // indexes there must change together.
    Scopes v{{&limits.protocol, &protocols[protocol], Kind::protocol, &protocol},
             {&limits.protocol_peer, &protocol_peers[{protocol, peer}], Kind::protocol_peer, &protocol, &peer}};
    if (svc) {
      v.push_back({&svc->all, &services[svc->name], Kind::service, &svc->name});
      v.push_back({&svc->per_peer, &service_peers[{svc->name, peer}], Kind::service_peer, &svc->name, &peer});
    }
    return v;
  }

  // Every scope a stream sits in, besides its own, from the entries the
  // lease found when it got its peer and protocol.
  Scopes stream_scopes(const StreamLease& l) {
    // Uses the pointers stored in the lease, so at_.peer must be set before the call, and the
    // protocol entries as well once protocol_ has a value.
    Scopes v{{&limits.system, &system, Kind::system}, {&limits.peer, l.at_.peer, Kind::peer, nullptr, &l.peer_}};
    if (!l.protocol_) {
      v.push_back({&limits.transient, &transient, Kind::transient});
      return v;
    }
    const std::string* protocol = &*l.protocol_;
    v.push_back({&limits.protocol, l.at_.protocol, Kind::protocol, protocol});
    v.push_back({&limits.protocol_peer, l.at_.protocol_peer, Kind::protocol_peer, protocol, &l.peer_});
    if (const ServiceLimit* svc = l.at_.service_limit) {
      v.push_back({&svc->all, l.at_.service, Kind::service, &svc->name});
      v.push_back({&svc->per_peer, l.at_.service_peer, Kind::service_peer, &svc->name, &l.peer_});
    }
    return v;
  }

  // The result points into `peer` when it holds a value, so the argument must live as long as the
  // scopes. For a named peer this also creates a missing map entry.
  Scopes conn_scopes(const std::optional<PeerId>& peer) {
    Scopes v{{&limits.system, &system, Kind::system}};
    if (peer) {
      v.push_back({&limits.peer, &peers[*peer], Kind::peer, nullptr, &*peer});
    } else {
      v.push_back({&limits.transient, &transient, Kind::transient});
    }
    return v;
  }

  // Drops the entries a released lease left empty; only those are looked up.
  void tidy(const StreamLease& l) {
    // Each emptiness test reads through the stored pointer before the entry is erased; afterwards
    // that pointer dangles, so the lease must not be used for accounting again.
    const auto& at = l.at_;
    if (at.peer->empty()) drop_if_empty(peers, l.peer_);
    if (!l.protocol_) return;
    if (at.protocol->empty()) drop_if_empty(protocols, *l.protocol_);
    if (at.protocol_peer->empty()) drop_if_empty(protocol_peers, std::make_pair(*l.protocol_, l.peer_));
    if (const ServiceLimit* svc = at.service_limit) {
      if (at.service->empty()) drop_if_empty(services, svc->name);
      if (at.service_peer->empty()) drop_if_empty(service_peers, std::make_pair(svc->name, l.peer_));
    }
  }

  // After a refusal: drops the entries the refused scopes made.
  void tidy(const PeerId& peer, const std::string* protocol, const ServiceLimit* service) {
    // Entries that existed before and still count something are not empty, so they survive this.
    drop_if_empty(peers, peer);
    if (protocol) {
      drop_if_empty(protocols, *protocol);
      drop_if_empty(protocol_peers, std::make_pair(*protocol, peer));
    }
    if (service) {
      drop_if_empty(services, service->name);
      drop_if_empty(service_peers, std::make_pair(service->name, peer));
    }
  }
};

ResourceManager::ResourceManager(ResourceLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = std::move(limits);
}
ResourceManager::~ResourceManager() = default;
const ResourceLimits& ResourceManager::limits() const { return state_->limits; }

// ---- connections

Result<ResourceManager::ConnLease> ResourceManager::open_connection(Direction dir, bool fd, std::int64_t memory) {
  auto& s = *state_;
  Holding h{dir, 0, 1, fd ? 1 : 0, memory};
  // The connection's own scope has no stored usage: it is a new connection, so the check starts
  // from 0.
  if (!memory_fits(s.limits.conn, 0, memory, kAlwaysPriority)) return fail(exceeded("conn", "memory"));
  auto scopes = s.conn_scopes(std::nullopt);
  if (auto e = refusal(scopes, h, kAlwaysPriority, "connection")) return fail(*e);
  apply_all(scopes, h, 1);
  ConnLease l;
  // Set only after the holding was added: a lease with no state gives nothing back when destroyed.
  l.state_ = state_;
  l.dir_ = dir;
  l.fd_ = fd;
  l.memory_ = memory;
  return l;
}

Status ResourceManager::set_peer(ConnLease& l, const PeerId& peer) {
  auto& s = *state_;
  // A released lease, one from another manager and one that already has a peer all end here.
  if (l.state_.lock() != state_ || l.peer_) return fail("connection scope already has a peer");
  Holding h{l.dir_, 0, 1, l.fd_ ? 1 : 0, l.memory_};
  // Only the peer scope is checked, as the system scope already counts this connection and keeps
  // counting it.
  Scopes to{{&s.limits.peer, &s.peers[peer], Kind::peer, nullptr, &peer}};
  if (auto e = refusal(to, h, kAlwaysPriority, "connection")) {
    drop_if_empty(s.peers, peer);
    return fail(*e);
  }
  apply_all(to, h, 1);
  // Leaves transient only after the peer scope accepted the holding, so a refused connection stays
  // counted where it was.
  apply(s.transient, h, -1);
  l.peer_ = peer;
  return {};
}

// Clearing state_ first makes a second call do nothing. If the manager is gone the lock fails, and
// there are no counters left to correct.
void ResourceManager::ConnLease::release() {
  auto s = state_.lock();
  state_.reset();
  if (!s) return;
  // peer_ selects the same scopes the connection is counted in now: system with either its peer or
  // transient.
  apply_all(s->conn_scopes(peer_), Holding{dir_, 0, 1, fd_ ? 1 : 0, memory_}, -1);
  if (peer_) drop_if_empty(s->peers, *peer_);
  memory_ = 0;
}

ResourceManager::ConnLease& ResourceManager::ConnLease::operator=(ConnLease&& o) noexcept {
  if (this != &o) {
    // Gives back what this lease held before its fields are overwritten, since release needs the
    // old direction, peer and memory.
    release();
    state_ = std::move(o.state_);
    dir_ = o.dir_;
    fd_ = o.fd_;
    memory_ = std::exchange(o.memory_, 0);
    peer_ = std::move(o.peer_);
  }
  return *this;
}

// ---- streams

Result<ResourceManager::StreamLease> ResourceManager::open_stream(const PeerId& peer, Direction dir,
                                                                  std::int64_t memory) {
  auto& s = *state_;
  Holding h{dir, 1, 0, 0, memory};
  if (!memory_fits(s.limits.stream, 0, memory, kAlwaysPriority)) return fail(exceeded("stream", "memory"));
  StreamLease l;
  l.dir_ = dir;
  l.peer_ = peer;
  // Creates the peer's entry if needed; stream_scopes reads it through this pointer, and a refusal
  // below tidies it away again if it is empty.
  l.at_.peer = &s.peers[peer];
  auto scopes = s.stream_scopes(l);
  if (auto e = refusal(scopes, h, kAlwaysPriority, "stream")) {
    metrics::stats().stream_refused(metrics::classify_refusal(e->text()));
    s.tidy(peer, nullptr, nullptr);
    return fail(*e);
  }
  apply_all(scopes, h, 1);
  // Until this point the lease has no state, so when a refusal returns early its destructor does
  // not subtract a stream that was never added.
  l.state_ = state_;
  l.memory_ = memory;
  return l;
}

Status ResourceManager::set_protocol(StreamLease& l, const std::string& protocol) {
  auto& s = *state_;
  if (l.state_.lock() != state_ || l.protocol_) return fail("stream scope already has a protocol");
  const ServiceLimit* svc = s.service_of(protocol);
  // Carries all the memory the stream holds by now, including what reserve_memory added since it
  // was opened.
  Holding h{l.dir_, 1, 0, 0, l.memory_};
  // System and peer are left out because they already count this stream and go on doing so.
  auto to = s.protocol_scopes(protocol, svc, l.peer_);
  if (auto e = refusal(to, h, kAlwaysPriority, "stream")) {
    metrics::stats().stream_refused(metrics::classify_refusal(e->text()));
    // The peer's entry still counts this stream, so only protocol and service entries made for
    // this attempt can go.
    s.tidy(l.peer_, &protocol, svc);
    return fail(*e);
  }
  apply_all(to, h, 1);
  apply(s.transient, h, -1);
  const Scope* at = to.begin();  // in protocol_scopes' order
  l.at_.protocol = at[0].usage;
  l.at_.protocol_peer = at[1].usage;
  if (svc) {
    l.at_.service = at[2].usage;
    l.at_.service_peer = at[3].usage;
  }
  l.at_.service_limit = svc;
  // From here on stream_scopes lists the protocol scopes instead of transient, so the stored
  // entries must be in place and the counts already moved.
  l.protocol_ = protocol;
  return {};
}

Status ResourceManager::StreamLease::reserve_memory(std::int64_t bytes, std::uint8_t priority) {
  auto s = state_.lock();
  if (!s) return fail(Error(make_error_code(errc::closed), "stream scope is closed"));
  if (bytes <= 0) return {};
  // The stream's own limit is tested on its new total: with a 16 MiB limit and 12 MiB held, 5 MiB
  // more makes 17 and is refused at any priority.
  if (!memory_fits(s->limits.stream, memory_, bytes, kAlwaysPriority)) return fail(exceeded("stream", "memory"));
  Holding h{dir_, 0, 0, 0, bytes};
  auto scopes = s->stream_scopes(*this);
  if (auto e = refusal(scopes, h, priority, "memory")) return fail(*e);
  // Every scope has agreed by now, so shared counters and memory_ grow together and release can
  // later subtract exactly memory_.
  apply_all(scopes, h, 1);
  memory_ += bytes;
  return {};
}

void ResourceManager::StreamLease::release_memory(std::int64_t bytes) {
  auto s = state_.lock();
  // Capped at what the lease holds, so giving back too much cannot push the shared counters below
  // what other leases reserved; zero or negative amounts do nothing.
  bytes = std::min(bytes, memory_);
  if (!s || bytes <= 0) return;
  apply_all(s->stream_scopes(*this), Holding{dir_, 0, 0, 0, bytes}, -1);
  memory_ -= bytes;
}

void ResourceManager::StreamLease::release() {
  auto s = state_.lock();
  state_.reset();
  if (!s) return;
  apply_all(s->stream_scopes(*this), Holding{dir_, 1, 0, 0, memory_}, -1);
  // Must follow the subtraction, as only then can an entry be empty. The local `s` keeps the state
  // alive although state_ was reset.
  s->tidy(*this);
  memory_ = 0;
}

ResourceManager::StreamLease& ResourceManager::StreamLease::operator=(StreamLease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    dir_ = o.dir_;
    // Moving state_ already keeps the source from releasing anything; zeroing its memory makes its
    // memory() report 0 as well.
    memory_ = std::exchange(o.memory_, 0);
    peer_ = std::move(o.peer_);
    protocol_ = std::move(o.protocol_);
    // The entries belong to the shared state, not to the lease, so the copied pointers stay good
    // as the reservation moves along.
    at_ = o.at_;
  }
  return *this;
}

// ---- figures

std::pair<int, int> ResourceManager::streams_of_peer(const PeerId& peer) const {
  // A lookup with find, because indexing the map would leave an empty entry behind for each
  // unknown peer asked about.
  auto it = state_->peers.find(peer);
  if (it == state_->peers.end()) return {0, 0};
  return {it->second.streams_in, it->second.streams_out};
}

std::pair<int, int> ResourceManager::connections() const {
  // The system scope counts a connection from opening to release, so these figures include those
  // whose peer is not known yet.
  return {state_->system.conns_in, state_->system.conns_out};
}

std::int64_t ResourceManager::memory_of_system() const { return state_->system.memory; }
std::int64_t ResourceManager::memory_of_transient() const { return state_->transient.memory; }
std::int64_t ResourceManager::memory_of_peer(const PeerId& peer) const {
  auto it = state_->peers.find(peer);
  return it == state_->peers.end() ? 0 : it->second.memory;
}

}  // namespace peerexit::p2p
