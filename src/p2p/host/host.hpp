#pragma once
// The libp2p host: our identity, the transports that dial peers, one or more
// secured multiplexed connections per peer, the protocol handlers for the
// streams peers open (identify and ping among them), resource limits and
// the connection manager. It only dials; it listens on nothing.
//
// Everything runs on the host's executor (the one network thread).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/dnsaddr.hpp"
#include "p2p/host/peer_store.hpp"
#include "p2p/host/subscription.hpp"
#include "p2p/rcmgr/resource_manager.hpp"
#include "p2p/stream.hpp"
#include "p2p/transport.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::p2p {

namespace tls {
class Identity;
}

struct ConnManagerConfig {
  int low_water = 160;
  int high_water = 192;
  std::chrono::steady_clock::duration grace = std::chrono::minutes(1);
  std::chrono::steady_clock::duration trim_interval = std::chrono::seconds(10);
};

struct HostConfig {
  crypto::PrivateKey identity;
  std::string user_agent = {};  // empty: the build identity
  ResourceLimits limits = ResourceLimits::defaults();
  ConnManagerConfig connmgr{160, 192, std::chrono::minutes(1)};
  bool enable_quic = true;
  // Inbound streams must name their protocol within this time.
  std::chrono::steady_clock::duration negotiate_timeout = std::chrono::seconds(10);
  // Limit of the identify exchange we start on each new connection.
  std::chrono::steady_clock::duration identify_timeout = std::chrono::seconds(5);
  // TXT lookup for /dnsaddr/ addresses; empty: the system resolver.
  TxtLookup txt_lookup = {};
  // A QUIC connection on which nothing has arrived for this long gets a
  // libp2p ping (0: never). QUIC's own keep-alive packets are too small
  // for a restarted server to answer with a stateless reset, and a ping
  // is not; a vanished server refuses the ping and its retransmission
  // with ICMP errors. Either ends the connection within about one period.
  std::chrono::steady_clock::duration quic_ping_interval = std::chrono::seconds(5);
};

struct AddrInfo {
  PeerId id;
  std::vector<multiaddr::Multiaddr> addrs;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  static Result<std::shared_ptr<Host>> New(asio::any_io_executor ex, HostConfig cfg);
  ~Host();

  const PeerId& id() const;
  const std::string& agent_version() const { return agent_; }

  // Returns at once if a connection to the peer stands; else tries the
  // addresses in turn until one works or ctx ends. dns/dns4/dns6/dnsaddr
  // names are resolved with the system resolver (off the network thread); an
  // address no transport handles fails with "transport not supported".
  awaitable<Status> Connect(const Context& ctx, const AddrInfo& peer);

  // Runs on a coroutine of its own for each inbound stream negotiated to
  // `protocol`. The host never closes the stream after the handler returns.
  // The built-in protocols (identify, its push and delta, ping) are entries
  // of the same table.
  using StreamHandler = std::function<awaitable<void>(StreamPtr)>;
  void SetStreamHandler(std::string protocol, StreamHandler h);
  void RemoveStreamHandler(const std::string& protocol);

  Result<std::shared_ptr<Subscription>> SubscribeConnectedness();

  // Opens a stream to a connected peer and negotiates the first of
  // `protocols` the peer supports.
  awaitable<Result<StreamPtr>> NewStream(const Context& ctx, const PeerId& peer,
                                         std::vector<std::string> protocols);

  Connectedness ConnectednessOf(const PeerId& peer) const;
  std::optional<PeerInfo> PeerInfoOf(const PeerId& peer) const;
  // Protocols we answer, sorted.
  std::vector<std::string> Protocols() const;
  std::size_t NumConnections() const;
  ResourceManager& ResourceManagerOf() { return rcmgr_; }

  // Adds a transport tried before the built-in ones (tests; QUIC).
  void AddTransport(std::shared_ptr<Transport> t);

  // Closes every connection to `peer` (each is then reported lost as
  // usual); nothing happens when none stands.
  void ClosePeer(const PeerId& peer);

  // Closes every connection and subscription; idempotent. Each connection
  // says goodbye (yamux GoAway then TLS close_notify; QUIC
  // CONNECTION_CLOSE), which goes out on the host's executor afterwards.
  Status Close();
  // Waits until the goodbyes of the connections Close() ended are out, at
  // most `limit`. A process should await this before it stops the
  // executor.
  awaitable<void> WaitClosed(SteadyClock::duration limit);

 private:
  struct Conn;  // one connection, see conn.hpp

  Host(asio::any_io_executor ex, HostConfig cfg);
  void add_builtin_handlers(std::vector<std::uint8_t> signed_record);
  void refresh_protocols();

  // Dialling (dial.cpp).
  awaitable<Result<DialedConn>> dial_one(const Context& ctx, multiaddr::Multiaddr addr, const PeerId& peer);
  awaitable<std::optional<Result<DialedConn>>> dial_resolved(const Context& ctx, const multiaddr::Multiaddr& addr,
                                                             const PeerId& peer, std::vector<Error>& errors);
  Result<std::shared_ptr<Conn>> make_conn(DialedConn& d, ResourceManager::ConnLease lease, const PeerId& peer);
  void start_conn(const std::shared_ptr<Conn>& conn);
  awaitable<Status> confirm(const Context& ctx, std::shared_ptr<Conn> conn,
                            std::shared_ptr<Confirmation> confirmed);

  awaitable<Result<StreamPtr>> open_on(std::shared_ptr<Conn> conn, const Context& ctx,
                                       std::vector<std::string> protocols);
  void add_conn(std::shared_ptr<Conn> c);
  void on_conn_closed(const std::shared_ptr<Conn>& c, const std::string& reason);
  void emit(const PeerId& peer, Connectedness c, const std::string& reason = {});
  void trim_connections();
  void start_trim_timer();
  void start_quic_pings(const std::shared_ptr<Conn>& conn);

  // The tasks the host starts; each holds the host weakly, so that a slow
  // peer or a quiet connection does not keep it alive.
  static awaitable<void> serve_inbound(std::weak_ptr<Host> weak, std::shared_ptr<Conn> conn, StreamPtr s);
  static awaitable<std::pair<StreamPtr, StreamHandler>> negotiate_inbound(std::weak_ptr<Host> weak,
                                                                         std::shared_ptr<Conn> conn, StreamPtr s);
  static awaitable<void> identify_conn(std::weak_ptr<Host> weak, std::shared_ptr<Conn> conn);
  static awaitable<void> ping_quiet_quic(std::weak_ptr<Host> weak, std::shared_ptr<Conn> conn,
                                         std::shared_ptr<asio::steady_timer> timer);
  static awaitable<void> trim_loop(std::weak_ptr<Host> weak, std::shared_ptr<asio::steady_timer> timer,
                                   SteadyClock::duration interval);

  asio::any_io_executor ex_;
  HostConfig cfg_;
  std::string agent_;
  std::shared_ptr<tls::Identity> identity_;
  ResourceManager rcmgr_;
  std::vector<std::shared_ptr<Transport>> transports_;
  // Every protocol we answer, the built-in ones (identify, its push and
  // delta, ping) included.
  std::map<std::string, StreamHandler> handlers_;
  // Their names, sorted; replaced whole whenever handlers_ changes.
  std::shared_ptr<const std::vector<std::string>> protocols_ = std::make_shared<std::vector<std::string>>();
  std::map<PeerId, std::vector<std::shared_ptr<Conn>>> conns_;
  std::shared_ptr<PeerStore> peers_ = std::make_shared<PeerStore>();
  Subscribers subscribers_;
  std::weak_ptr<asio::steady_timer> trim_timer_;
  std::unique_ptr<asio::thread_pool> blocking_;  // TXT lookups; made on the first dnsaddr dial
  std::uint64_t next_conn_id_ = 1;
  bool closed_ = false;
  std::vector<std::shared_ptr<MuxedConn>> closing_;  // by Close(), until gone
};

using HostPtr = std::shared_ptr<Host>;

}  // namespace peerexit::p2p
