#pragma once
// The application's handle of one QUIC stream. The state it points to
// belongs to the connection; dropping the handle sends nothing.
#include <functional>
#include <memory>

#include "p2p/quic/stream_state.hpp"
#include "p2p/stream.hpp"

namespace peerexit::p2p::quic {

class Connection;

class QuicStream final : public Stream {
 public:
  QuicStream(std::shared_ptr<Connection> conn, StatePtr st) : conn_(std::move(conn)), st_(std::move(st)) {}
  ~QuicStream() override;

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  std::size_t readable() const override;
  void close() override;
  void close_write() override;
  void reset() override;
  void set_reset_handler(std::function<void()> h) override;
  void set_read_deadline(SteadyClock::time_point when) override;
  asio::any_io_executor get_executor() override;

 private:
  std::shared_ptr<Connection> conn_;
  StatePtr st_;
};

}  // namespace peerexit::p2p::quic
