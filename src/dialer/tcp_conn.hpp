#pragma once
// Outbound TCP connections to target sites: a ByteStream over an Asio
// socket with read deadlines, and the two ways of connecting (to one IP
// address, or to a host:port through the system resolver).
#include <memory>
#include <string>
#include <vector>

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

// Keep-alive probes after 15 s of idleness, then every 15 s.
void enable_keep_alive(asio::ip::tcp::socket& socket);

// "dial tcp 127.0.0.1:443: connect: connection refused".
std::string dial_error_text(const std::string& address, error_code ec);

// One TCP connect to an IP endpoint, no time limit of its own, keep-alive on.
awaitable<Result<std::unique_ptr<ByteStream>>> connectTCP(asio::ip::tcp::endpoint ep);

// Connects to the first of `eps` that accepts. With both families present,
// the family of the first address is tried first and the other joins
// 300 ms later, or at once when the first family has failed (RFC 6555).
// Within a family, addresses are tried in order and the first error kept.
awaitable<Result<std::unique_ptr<ByteStream>>> dialEndpoints(std::vector<asio::ip::tcp::endpoint> eps);

// The dial function of the plain forwarding path: resolves a name through
// the system resolver (off the network thread) and races the two address
// families as RFC 6555 describes (the fallback family starts 300 ms after
// the primary, or as soon as the primary has failed). The context is
// ignored: a connect under way is never cut short.
awaitable<Result<std::unique_ptr<ByteStream>>> systemDial(const Context& ctx, std::string network,
                                                          std::string address);

}  // namespace peerexit::dialer
