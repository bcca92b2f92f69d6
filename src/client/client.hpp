#pragma once
// The client: its configuration, its libp2p host and the link to the
// proxy network's servers. Start-up drives it with Connect / Status /
// Listen / Close; the servers drive it through the streams they open
// ("/authorization/0.0.1" and "/proxy/0.0.1").
//
// All operations run on the executor given to NewClient (the one network
// thread).
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "client/config.hpp"
#include "client/auth.hpp"
#include "client/errors.hpp"
#include "client/options.hpp"
#include "client/server_link.hpp"
#include "log/logger.hpp"
#include "p2p/host/host.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"
#include "util/task_group.hpp"

namespace peerexit::client {

// The connect period used when none is given.
inline constexpr std::chrono::seconds kDefaultRedialPeriod{10};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials every server in turn, each bounded by ConnectTimeout on its own.
  // ErrAlreadyConnected while connected, ErrServersNotFound without
  // addresses, ErrFailedConnect when no server could be reached. Success
  // does not mean connected: the server's authorization decides that.
  // The end of `stop` cuts the attempt short.
  awaitable<peerexit::Status> Connect(Context stop = Context::background());

  // The connected flag: true exactly while at least one server connection
  // stands whose authorization succeeded.
  bool Status() const;

  // Logs the "running" heartbeat every ReadinessTicker and keeps every
  // server: one that is not connected (lost, or never reached) is dialled
  // again every `redial_period` ± 20 % until it has authorized us. Until ctx
  // ends; returns ctx's error then. (Losses are watched from the start,
  // Listen or not: a lost authorized connection clears its part of the
  // flag and logs "user was disconnected" once.)
  awaitable<peerexit::Status> Listen(Context ctx, std::chrono::nanoseconds redial_period = kDefaultRedialPeriod);

  // While connected: logs "disconnecting", closes the subscription and the
  // host, clears the flag. Otherwise does nothing.
  peerexit::Status Close();

  // Waits, at most `limit`, until the goodbyes of the connections Close
  // ended have been written.
  awaitable<void> WaitClosed(std::chrono::nanoseconds limit);

  // Ends every task the client started or serves: the redial loops, the
  // watchers and the stream handlers (their streams are reset, their
  // target connections closed), and closes the host if Close has not.
  // Logs nothing. Waits at most `limit` for the last task to end; false
  // when some were still running then. Call before the client goes away.
  awaitable<bool> Join(std::chrono::nanoseconds limit);

  // Ends when a server refused our API key: nothing the agent can do will
  // change that answer, so start-up ends the agent.
  const Context& Refused() const { return refused; }

 private:
  friend Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor, std::shared_ptr<log::Logger>,
                                                   std::vector<Option>);
  friend awaitable<void> watch_connectedness(std::shared_ptr<p2p::Subscription> sub, Client* c);
  friend awaitable<void> await_authorization(Client* c, ServerLinkPtr link, std::uint64_t generation);
  friend awaitable<void> keep_server(Client* c, ServerLinkPtr link, Context ctx, std::chrono::nanoseconds period);
  Client(asio::any_io_executor ex, std::shared_ptr<log::Logger> l) : logger(std::move(l)), tasks(std::move(ex)) {}

  // The handler of "/authorization/0.0.1": the exchange runs on what it
  // holds itself; the client is touched only after it, and only while it
  // still exists.
  awaitable<void> authorizationProtocol(p2p::StreamPtr stream);
  static awaitable<void> authorization_task(Client* c, std::weak_ptr<const bool> present,
                                           std::shared_ptr<const Config> cfg, std::shared_ptr<log::Logger> logger,
                                           p2p::StreamPtr stream);
  void settle_authorization(AuthOutcome outcome, p2p::Stream& stream);
  ServerLink* link_of(const p2p::PeerId& peer);
  ServerLinkPtr link_ptr_of(const p2p::PeerId& peer);
  // The flag from the links: true while any of them is authorized.
  void update_connected();
  void lost(const p2p::PeerId& peer, const std::string& reason);

  // Set by a successful authorization, cleared when the last authorized
  // connection is lost and by Close; read by every operation above and the
  // heartbeat. (All of them run on the one network thread.)
  bool connected = false;
  std::shared_ptr<p2p::Host> host;
  // Made by NewClient, closed by Close.
  std::shared_ptr<p2p::Subscription> sub;
  // Shared with the stream handlers, which may outlive a step of ours.
  std::shared_ptr<const client::Config> config;
  std::shared_ptr<log::Logger> logger;
  // One per server (AddrInfo entry), in that order.
  std::vector<ServerLinkPtr> links;
  Context refused;
  std::mt19937_64 rng{std::random_device{}()};
  // Every task started on the client's behalf; Join ends them.
  TaskGroup tasks;
  // Expires with the client: a handler that outlived it leaves it alone.
  std::shared_ptr<const bool> present = std::make_shared<const bool>(true);
};

// Applies `options` in order to an empty Config (the first failure ends
// it), groups the server addresses by peer, builds the host and registers
// the "/proxy/0.0.1" and "/authorization/0.0.1" handlers. Without a private
// key it fails with "private key not found": the host has no identity.
Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger,
                                          std::vector<Option> options);

}  // namespace peerexit::client
