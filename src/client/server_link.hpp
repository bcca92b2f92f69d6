#pragma once
// What the client keeps per server: whether the connection that stands to
// it was authorized, and how its redial loop is woken. The loop itself is
// Client::Listen's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>

#include "client/config.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/wakeup.hpp"

namespace peerexit::client {

struct ServerLink {
  explicit ServerLink(asio::any_io_executor ex, client::AddrInfo server)
      : info(std::move(server)), halt(Context::with_cancel(ex)), wake(ex) {}

  client::AddrInfo info;
  // Set when the server accepted our key over the connection that stands;
  // cleared when that connection is lost.
  bool authorized = false;
  // Counts the connections to this server that came up; a watchdog of
  // one connection knows it by this number.
  std::uint64_t generation = 0;
  // A redial loop runs for this server.
  bool kept = false;
  // Ends when the client is gone or closed: loops end, and their waits
  // with them.
  Context halt;
  // Woken on every change of this server's state, which wakes a loop
  // waiting for one.
  Wakeup wake;

  bool stopped() const { return halt.done(); }
  void stop() {
    halt.cancel();
    changed();
  }
  void changed() { wake.wake(); }
};

using ServerLinkPtr = std::shared_ptr<ServerLink>;

// `period` with a uniformly random deviation of up to ±20 %, in whole
// milliseconds, so agents that lost the same server come back spread out.
std::chrono::nanoseconds jittered(std::chrono::nanoseconds period, std::mt19937_64& rng);

}  // namespace peerexit::client
