#pragma once
// The client: its configuration, its libp2p host and the link to the
// proxy network's servers. Start-up drives it with Connect / Status /
// Listen / Close; the servers drive it through the streams they open
// ("/authorization/0.0.1" and "/proxy/0.0.1").
//
// All operations run on the executor given to NewClient (the one network
// thread).
#include <atomic>
#include <memory>
#include <vector>

#include "client/config.hpp"
#include "client/errors.hpp"
#include "client/options.hpp"
#include "log/logger.hpp"
#include "p2p/host/host.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::client {

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials every server in turn, each bounded by ConnectTimeout on its own.
  // ErrAlreadyConnected while connected, ErrServersNotFound without
  // addresses, ErrFailedConnect when no server could be reached. Success
  // does not mean connected: the server's authorization decides that.
  awaitable<peerexit::Status> Connect();

  // The connected flag.
  bool Status() const;

  // Watches connectedness (a lost peer clears the flag and logs "user was
  // disconnected") and logs the "running" heartbeat every ReadinessTicker,
  // until ctx ends; returns ctx's error then. Returns at once with the
  // subscription's error if it cannot subscribe. If the subscription is
  // closed while ctx is live, the watch ends and the heartbeat goes on.
  awaitable<peerexit::Status> Listen(Context ctx);

  // While connected: logs "disconnecting", closes the subscription and the
  // host, clears the flag. Otherwise does nothing.
  peerexit::Status Close();

 private:
  friend Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor, std::shared_ptr<log::Logger>,
                                                   std::vector<Option>);
  explicit Client(std::shared_ptr<log::Logger> l) : logger(std::move(l)) {}

  awaitable<void> authorizationProtocol(p2p::StreamPtr stream);

  // Set by a successful authorization, cleared by a lost peer and by Close;
  // read by every operation above and the heartbeat.
  std::atomic<bool> connected{false};
  std::shared_ptr<p2p::Host> host;
  // Made by Listen, closed by Close; the hand-over is atomic.
  std::atomic<std::shared_ptr<p2p::Subscription>> sub;
  client::Config config;
  std::shared_ptr<log::Logger> logger;
};

// Applies `options` in order to an empty Config (the first failure ends
// it), groups the server addresses by peer, builds the host and registers
// the "/proxy/0.0.1" and "/authorization/0.0.1" handlers. Without a private
// key it fails with "private key not found": the host has no identity.
Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger,
                                          std::vector<Option> options);

}  // namespace peerexit::client
