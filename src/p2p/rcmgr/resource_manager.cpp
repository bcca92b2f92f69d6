#include "p2p/rcmgr/resource_manager.hpp"

#include <algorithm>
#include <unistd.h>

#include "util/errors.hpp"

namespace peerexit::p2p {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

std::int64_t clamp_fraction(std::uint64_t total, std::uint64_t div, std::int64_t lo, std::int64_t hi) {
  return std::clamp(static_cast<std::int64_t>(total / div), lo, hi);
}

struct Usage {
  int streams_in = 0, streams_out = 0, conns_in = 0, conns_out = 0, fds = 0;
  bool empty() const { return streams_in == 0 && streams_out == 0 && conns_in == 0 && conns_out == 0 && fds == 0; }
};

bool within(int limit, int value) { return limit == kUnlimited || value <= limit; }

bool stream_fits(const ScopeLimit& l, const Usage& u, Direction d) {
  int in = u.streams_in + (d == Direction::inbound);
  int out = u.streams_out + (d == Direction::outbound);
  return within(l.streams, in + out) && within(l.streams_in, in) && within(l.streams_out, out);
}

bool conn_fits(const ScopeLimit& l, const Usage& u, Direction d, bool fd) {
  int in = u.conns_in + (d == Direction::inbound);
  int out = u.conns_out + (d == Direction::outbound);
  return within(l.conns, in + out) && within(l.conns_in, in) && within(l.conns_out, out) &&
         within(l.fds, u.fds + (fd ? 1 : 0));
}

void add_stream(Usage& u, Direction d, int n) { (d == Direction::inbound ? u.streams_in : u.streams_out) += n; }
void add_conn(Usage& u, Direction d, bool fd, int n) {
  (d == Direction::inbound ? u.conns_in : u.conns_out) += n;
  if (fd) u.fds += n;
}

Error exceeded(const std::string& scope, const char* what) {
  return Error(make_error_code(errc::limit_exceeded),
               scope + ": cannot reserve " + what + ": resource limit exceeded");
}

template <class Map, class Key>
void drop_if_empty(Map& m, const Key& k) {
  auto it = m.find(k);
  if (it != m.end() && it->second.empty()) m.erase(it);
}

}  // namespace

ResourceLimits ResourceLimits::for_memory(std::uint64_t total) {
  ResourceLimits l;
  l.system = {16384, 4096, 16384, 1024, 256, 1024, 512, clamp_fraction(total, 8, 128 * kMiB, 1024 * kMiB)};
  l.transient = {512, 128, 512, 128, 32, 128, 128, 64 * kMiB};
  l.peer = {1024, 512, 1024, 16, 8, 16, 8, clamp_fraction(total, 128, 64 * kMiB, 128 * kMiB)};
  l.protocol = {4096, 1024, 4096, kUnlimited, kUnlimited, kUnlimited, kUnlimited,
                clamp_fraction(total, 64, 64 * kMiB, 128 * kMiB)};
  l.protocol_peer = {512, 128, 256, kUnlimited, kUnlimited, kUnlimited, kUnlimited,
                     clamp_fraction(total, 128, 16 * kMiB, 64 * kMiB)};
  l.conn = {kUnlimited, kUnlimited, kUnlimited, 1, 1, 1, 1, 1 * kMiB};
  l.stream = {1, 1, 1, kUnlimited, kUnlimited, kUnlimited, kUnlimited, 16 * kMiB};
  return l;
}

ResourceLimits ResourceLimits::defaults() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  std::uint64_t total = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
  return for_memory(total);
}

struct ResourceManager::State {
  ResourceLimits limits;
  Usage system, transient;
  std::map<PeerId, Usage> peers;
  std::map<std::string, Usage> protocols;
  std::map<std::pair<std::string, PeerId>, Usage> protocol_peers;
};

ResourceManager::ResourceManager(ResourceLimits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
}
ResourceManager::~ResourceManager() = default;
const ResourceLimits& ResourceManager::limits() const { return state_->limits; }

Result<ResourceManager::ConnLease> ResourceManager::open_connection(Direction dir, bool fd) {
  auto& s = *state_;
  if (!conn_fits(s.limits.system, s.system, dir, fd)) return fail(exceeded("system", "connection"));
  if (!conn_fits(s.limits.transient, s.transient, dir, fd)) return fail(exceeded("transient", "connection"));
  add_conn(s.system, dir, fd, 1);
  add_conn(s.transient, dir, fd, 1);
  ConnLease l;
  l.state_ = state_;
  l.dir_ = dir;
  l.fd_ = fd;
  return l;
}

Status ResourceManager::set_peer(ConnLease& l, const PeerId& peer) {
  auto& s = *state_;
  if (l.state_.lock() != state_ || l.peer_) return fail("connection scope already has a peer");
  auto& u = s.peers[peer];
  if (!conn_fits(s.limits.peer, u, l.dir_, l.fd_)) {
    drop_if_empty(s.peers, peer);
    return fail(exceeded("peer:" + peer.to_string(), "connection"));
  }
  add_conn(u, l.dir_, l.fd_, 1);
  add_conn(s.transient, l.dir_, l.fd_, -1);
  l.peer_ = peer;
  return {};
}

void ResourceManager::ConnLease::release() {
  auto s = state_.lock();
  state_.reset();
  if (!s) return;
  add_conn(s->system, dir_, fd_, -1);
  if (peer_) {
    add_conn(s->peers[*peer_], dir_, fd_, -1);
    drop_if_empty(s->peers, *peer_);
  } else {
    add_conn(s->transient, dir_, fd_, -1);
  }
}

ResourceManager::ConnLease& ResourceManager::ConnLease::operator=(ConnLease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    dir_ = o.dir_;
    fd_ = o.fd_;
    peer_ = std::move(o.peer_);
  }
  return *this;
}

Result<ResourceManager::StreamLease> ResourceManager::open_stream(const PeerId& peer, Direction dir) {
  auto& s = *state_;
  if (!stream_fits(s.limits.system, s.system, dir)) return fail(exceeded("system", "stream"));
  if (!stream_fits(s.limits.transient, s.transient, dir)) return fail(exceeded("transient", "stream"));
  auto& u = s.peers[peer];
  if (!stream_fits(s.limits.peer, u, dir)) {
    drop_if_empty(s.peers, peer);
    return fail(exceeded("peer:" + peer.to_string(), "stream"));
  }
  add_stream(s.system, dir, 1);
  add_stream(s.transient, dir, 1);
  add_stream(u, dir, 1);
  StreamLease l;
  l.state_ = state_;
  l.dir_ = dir;
  l.peer_ = peer;
  return l;
}

Status ResourceManager::set_protocol(StreamLease& l, const std::string& protocol) {
  auto& s = *state_;
  if (l.state_.lock() != state_ || l.protocol_) return fail("stream scope already has a protocol");
  auto& p = s.protocols[protocol];
  auto key = std::make_pair(protocol, l.peer_);
  auto& pp = s.protocol_peers[key];
  if (!stream_fits(s.limits.protocol, p, l.dir_)) {
    drop_if_empty(s.protocols, protocol);
    drop_if_empty(s.protocol_peers, key);
    return fail(exceeded("protocol:" + protocol, "stream"));
  }
  if (!stream_fits(s.limits.protocol_peer, pp, l.dir_)) {
    drop_if_empty(s.protocols, protocol);
    drop_if_empty(s.protocol_peers, key);
    return fail(exceeded("protocol:" + protocol + "-peer:" + l.peer_.to_string(), "stream"));
  }
  add_stream(p, l.dir_, 1);
  add_stream(pp, l.dir_, 1);
  add_stream(s.transient, l.dir_, -1);
  l.protocol_ = protocol;
  return {};
}

void ResourceManager::StreamLease::release() {
  auto s = state_.lock();
  state_.reset();
  if (!s) return;
  add_stream(s->system, dir_, -1);
  add_stream(s->peers[peer_], dir_, -1);
  drop_if_empty(s->peers, peer_);
  if (protocol_) {
    add_stream(s->protocols[*protocol_], dir_, -1);
    drop_if_empty(s->protocols, *protocol_);
    auto key = std::make_pair(*protocol_, peer_);
    add_stream(s->protocol_peers[key], dir_, -1);
    drop_if_empty(s->protocol_peers, key);
  } else {
    add_stream(s->transient, dir_, -1);
  }
}

ResourceManager::StreamLease& ResourceManager::StreamLease::operator=(StreamLease&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    dir_ = o.dir_;
    peer_ = std::move(o.peer_);
    protocol_ = std::move(o.protocol_);
  }
  return *this;
}

std::pair<int, int> ResourceManager::streams_of_peer(const PeerId& peer) const {
  auto it = state_->peers.find(peer);
  if (it == state_->peers.end()) return {0, 0};
  return {it->second.streams_in, it->second.streams_out};
}

std::pair<int, int> ResourceManager::connections() const {
  return {state_->system.conns_in, state_->system.conns_out};
}

}  // namespace peerexit::p2p
