#pragma once
// A byte stream over a connected TCP socket, for test servers that want the
// fault injection of FaultStream on a real connection. No read deadlines.
#include "util/byte_stream.hpp"

namespace peerexit::testing {

class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}

  // errc::eof at the peer's end of data; the platform's code otherwise.
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  void close() override;
  void set_read_deadline(SteadyClock::time_point) override {}
  asio::any_io_executor get_executor() override { return sock_.get_executor(); }

  asio::ip::tcp::socket& socket() { return sock_; }

 private:
  asio::ip::tcp::socket sock_;
};

}  // namespace peerexit::testing
