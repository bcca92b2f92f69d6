#pragma once
// The metrics endpoint: GET /metrics over plain HTTP/1.1 on the agent's own
// event loop. Meant for a local scraper (bind it to loopback): one request
// per connection, small bounded reads, a time limit on every connection,
// a few connections at once of which idle ones make room for new ones.
#include <memory>
#include <string>
#include <string_view>

#include "util/asio.hpp"
#include "util/result.hpp"

namespace peerexit::metrics {

// The variable that turns the endpoint on, e.g. "127.0.0.1:9464".
inline constexpr std::string_view kAddressVariable = "PEEREXIT_METRICS_ADDR";

class Server {
 public:
  // Listens on `address` ("ip:port", "[ipv6]:port"; port 0 picks one) and
  // serves until the io_context ends. Errors: the address does not parse,
  // or cannot be bound.
  static Result<std::shared_ptr<Server>> start(asio::any_io_executor ex, std::string_view address);

  // Where it listens (the real port when 0 was asked for).
  asio::ip::tcp::endpoint endpoint() const;

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "ip:port" or "[ip]:port" as an endpoint.
Result<asio::ip::tcp::endpoint> parse_endpoint(std::string_view address);

// Whether only this machine can reach `address`: 127.0.0.0/8, ::1, or an
// IPv4-mapped loopback address. Any other address (0.0.0.0 included) shows
// the agent's traffic counts to whoever can reach it.
bool is_loopback(const asio::ip::address& address);

}  // namespace peerexit::metrics
