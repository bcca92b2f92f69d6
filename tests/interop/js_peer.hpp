#pragma once
// Test helpers around tools/node/scripts/interop-peer.mjs: a js-libp2p peer
// in a child process, driven by JSON lines, and a network thread running our
// host's io_context so the test thread may block on the js peer.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/host/host.hpp"
#include "support/process.hpp"
#include "util/asio.hpp"

namespace peerexit::interop {

// The strings of a top-level array member of a JSON line; nullopt when the
// member is missing or not an array of strings.
std::optional<std::vector<std::string>> json_strings(std::string_view line, std::string_view key);

// Empty when node or the js packages are missing (tests skip then).
std::string missing_node_tools();

class JsPeer {
 public:
  // key: "ed25519" or "rsa". Waits for the peer to listen on 127.0.0.1.
  explicit JsPeer(const std::string& key);

  const p2p::PeerId& id() const { return id_; }
  // The listening address without its /p2p/ part.
  const multiaddr::Multiaddr& addr() const { return addr_; }

  // Sends {"id":n,"cmd":cmd<members>} and returns the answer line; members
  // is "" or a list starting with a comma. nullopt if none came (the bound
  // only keeps a broken test from hanging).
  std::optional<std::string> call(const std::string& cmd, const std::string& members = "",
                                  std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits for an event line {"event":name,...}.
  std::optional<std::string> wait_event(const std::string& name,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

  e2e::Process& process() { return proc_; }

 private:
  e2e::Process proc_;
  p2p::PeerId id_;
  multiaddr::Multiaddr addr_;
  int next_id_ = 1;
};

// The test protocol the js peer drives: we echo every byte until it ends its
// side, then close ours.
inline constexpr const char* kEchoProtocol = "/peerexit/test/echo/1.0.0";
awaitable<void> echo_stream(p2p::StreamPtr s);

awaitable<Status> connect_within(p2p::HostPtr h, p2p::AddrInfo peer, SteadyClock::duration limit);

// One thread running an io_context until destroyed.
class NetThread {
 public:
  NetThread();
  ~NetThread();
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs a coroutine on the network thread and waits for its result.
  template <class T>
  T run(awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  // Runs a plain function on the network thread and waits for its result.
  template <class F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace peerexit::interop
