#pragma once
// Connectedness events: what a subscriber learns when the first connection
// to a peer stands and when the last one goes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "util/event_channel.hpp"
#include "util/asio.hpp"

namespace peerexit::p2p {

enum class Connectedness { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

struct ConnectednessEvent {
  PeerId peer;
  Connectedness connectedness;
  // Why the last connection went, for NotConnected ("" when we closed it).
  std::string reason = {};
};

// Connectedness changes, in order, from the moment of subscribing.
class Subscription {
 public:
  // The next event; nullopt once closed (events still queued are dropped).
  // One waiter at a time.
  awaitable<std::optional<ConnectednessEvent>> next() { return events_.receive(); }
  void close() { events_.close(); }
  bool closed() const { return events_.closed(); }

  void push(ConnectednessEvent e) { events_.send(std::move(e)); }  // the host's side

 private:
  EventChannel<ConnectednessEvent> events_;
};

// The host's side: every live subscription gets every event. Subscribers
// that dropped their subscription are forgotten.
class Subscribers {
 public:
  std::shared_ptr<Subscription> add();
  void emit(const ConnectednessEvent& e);
  // Ends every subscription (their waiters get nullopt).
  void close_all();

 private:
  std::vector<std::weak_ptr<Subscription>> subs_;
};

}  // namespace peerexit::p2p
