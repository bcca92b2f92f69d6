#pragma once
// End-to-end helpers: the local test network (a server peer: tools/testnet
// on js-libp2p run by node, or tools/gopeer on go-libp2p; both speak the
// same JSON lines) and the real agent binary, each as a child process the
// test talks to.
//
//   TestNet net({.apiKey = "abc"});
//   ASSERT_TRUE(net.ok());
//   Agent agent(Agent::args("abc", net.addr()));
//   ASSERT_TRUE(agent.wait_log("running"));
//   auto reply = net.command("proxy", R"("request":"...")");
//   agent.interrupt();
//   EXPECT_EQ(agent.wait(), 0);
//
// Every wait has a generous bound so that a broken agent fails the test
// instead of hanging it; tests never assert on how long anything took.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_line.hpp"
#include "support/process.hpp"

namespace peerexit::e2e {

struct TestNetOptions {
  std::string apiKey = "abc";  // the key answered with "1" in "check" mode
  // check | refuse | unknown | empty | long | close | partial | reset |
  // silent | none (see tools/testnet/server.mjs)
  std::string auth = "check";
  bool deny = false;  // refuse inbound connections until told otherwise
  int port = 0;
  // tcp | quic | both: what the server listens on.
  std::string transport = "tcp";
  // js (tools/testnet) | go (tools/gopeer).
  std::string server = "js";
  // A key file: the same peer ID across restarts (made when missing).
  std::string identity;
  // Further flags for the server (the go peer's knobs, e.g. "--retry").
  std::vector<std::string> extra;
};

// Why the server peer `server` cannot run here ("" when it can): node and
// its packages, or the go peer's binary (scripts/setup makes both).
std::string missing_server(std::string_view server);

// The server × transport pairs every end-to-end scenario runs over, and a
// test name for one ("js_tcp").
struct ServerTransport {
  std::string server, transport;
};
std::vector<ServerTransport> all_server_transports();
std::string server_transport_name(const ServerTransport& p);

class TestNet {
 public:
  explicit TestNet(TestNetOptions opts = {});
  ~TestNet();

  // False when the server did not come up (node missing, start failure).
  bool ok() const { return !addr_.empty(); }
  // "/ip4/127.0.0.1/tcp/<port>/p2p/<id>"
  const std::string& addr() const { return addr_; }
  const std::string& peer_id() const { return peer_id_; }
  // Every listen address with its /p2p/ part (TCP first under "both").
  const std::vector<std::string>& addrs() const { return addrs_; }

  // Sends {"cmd":<cmd>,"id":<n>,<fields>} and returns the reply line, or
  // nullopt when none came. `fields` are JSON members without braces,
  // e.g. R"("mode":"long")".
  std::optional<std::string> command(std::string_view cmd, std::string_view fields = "",
                                     std::chrono::milliseconds limit = 30s);

  // The first event line named `event` at stdout index >= from.
  std::optional<std::string> wait_event(std::string_view event, std::size_t from = 0,
                                       std::chrono::milliseconds limit = 30s, std::size_t* at = nullptr);
  // Every event line named `event` so far.
  std::vector<std::string> events(std::string_view event) const;

  Process& process() { return proc_; }

 private:
  Process proc_;
  std::string addr_;
  std::string peer_id_;
  std::vector<std::string> addrs_;
  int next_id_ = 1;
};

class Agent {
 public:
  // The agent built in this tree.
  static std::string binary();
  // The command line for a test run against `servers`: short connect
  // period and time limits, a local DNS address, then `extra`.
  static std::vector<std::string> args(std::string key, std::string servers,
                                       std::vector<std::string> extra = {});

  // `env` changes the agent's environment (see Process). By default the
  // agent may reach loopback targets, as every test with local targets needs.
  explicit Agent(std::vector<std::string> args, const std::vector<std::string>& env = {kAllowPrivateTargets});
  static constexpr const char* kAllowPrivateTargets = "PEEREXIT_ALLOW_PRIVATE_TARGETS=1";
  // Unsets the variable: the agent's default target policy.
  static constexpr const char* kDefaultTargetPolicy = "PEEREXIT_ALLOW_PRIVATE_TARGETS";

  // The first log line at stderr index >= from whose "msg" is `msg`.
  std::optional<std::string> wait_log(std::string_view msg, std::size_t from = 0,
                                     std::chrono::milliseconds limit = 30s, std::size_t* at = nullptr);
  // Every stderr line so far.
  std::vector<std::string> logs() const { return proc_.lines(Process::Stream::err); }
  // Lines whose "msg" is `msg`.
  std::vector<std::string> logs(std::string_view msg) const;

  void interrupt();
  std::optional<int> wait(std::chrono::milliseconds limit = 30s) { return proc_.wait(limit); }
  Process& process() { return proc_; }

 private:
  Process proc_;
};

// A loopback TCP port that is bound but not listening: connecting to it is
// refused at once. Held for the life of the object so nobody else gets it.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  // "/ip4/127.0.0.1/tcp/<port>/p2p/<peer>"
  std::string addr(std::string_view peer) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A syntactically valid peer ID that no test peer has.
inline constexpr std::string_view kNobodyPeerId = "12D3KooWHEha85qbAZh8xPGNa2JxK3KtaZBovCLZqzENRoi2yVFu";

}  // namespace peerexit::e2e
