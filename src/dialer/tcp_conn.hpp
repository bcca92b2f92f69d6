#pragma once
// Outbound TCP connections to target sites: a ByteStream over an Asio
// socket with read deadlines, and the two ways of connecting (to one IP
// address, or to a host:port through the system resolver).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialer/dialer.hpp"
#include "dialer/policy.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::dialer {

class TcpConn final : public ByteStream {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  void close() override;
  void set_read_deadline(SteadyClock::time_point when) override;
  asio::any_io_executor get_executor() override;

  asio::ip::tcp::endpoint remote_endpoint() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Keep-alive probes after 15 s of idleness, then every 15 s; no Nagle
// delay on short writes.
void set_target_options(asio::ip::tcp::socket& socket);

// "dial tcp 127.0.0.1:443: connect: connection refused".
std::string dial_error_text(const std::string& address, error_code ec);

// How one TCP connect is made. Empty: the socket's own connect. Tests put
// a stand-in here to see which addresses would be connected to without
// sending anything to them.
using ConnectFn =
    std::function<awaitable<void>(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint ep, error_code& ec)>;

// What every connect to a target obeys.
struct DialOptions {
  TargetPolicy policy;
  // Bounds all the connects of one dial together ("-timeout-dial"); the
  // time left is shared among the addresses left to try, at least 2 s each
  // (within the bound), so one silent address does not use it all up.
  // Zero or negative: no bound but the operating system's own.
  std::chrono::nanoseconds timeout{0};
  ConnectFn connect;
};

// The deadline of one dial that starts now.
SteadyClock::time_point dial_deadline(const DialOptions& opts);
// The share of a dial's time left that the next of `remaining` addresses
// gets: an equal part, but at least 2 s while that much is left.
SteadyClock::time_point partial_deadline(SteadyClock::time_point deadline, std::size_t remaining);

// One TCP connect to an IP endpoint, keep-alive on. The policy is checked
// first (a refused address gets no packet); the connect ends with "i/o
// timeout" at `deadline`.
awaitable<Result<std::unique_ptr<ByteStream>>> connect_tcp(asio::ip::tcp::endpoint ep, DialOptions opts,
                                                          SteadyClock::time_point deadline);

// Connects to the first of `eps` that accepts, within opts.timeout. With
// both families present, the family of the first address is tried first
// and the other joins 300 ms later, or at once when the first family has
// failed (RFC 6555). Within a family, addresses are tried in order and the
// first error kept.
awaitable<Result<std::unique_ptr<ByteStream>>> dial_endpoints(std::vector<asio::ip::tcp::endpoint> eps,
                                                             DialOptions opts);

// The dial function of the plain forwarding path: resolves a name through
// the system resolver (off the network thread) and races the two address
// families as RFC 6555 describes (the fallback family starts 300 ms after
// the primary, or as soon as the primary has failed). The context is
// ignored: a connect under way ends only at the dial's time limit.
awaitable<Result<std::unique_ptr<ByteStream>>> system_dial(const Context& ctx, std::string network,
                                                          std::string address, DialOptions opts);

// system_dial with `opts`, as a DialFunc.
DialFunc system_dial_func(DialOptions opts);

}  // namespace peerexit::dialer
