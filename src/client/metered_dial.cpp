/*
 * Wraps a dial function so that the streams it opens report to a household meter. A successful
 * dial hands its stream to a wrapper, which asks the meter for a grant before moving bytes in a
 * limited direction, then settles the grant against the count moved. Closing and read deadlines go
 * straight to the inner stream.
 */
#include "client/metered_dial.hpp"

#include <algorithm>

#include "metrics/stats.hpp"

namespace peerexit::client {
namespace {

class MeteredConn final : public ByteStream {
 public:
  MeteredConn(std::unique_ptr<ByteStream> inner, std::shared_ptr<limits::Household> meter)
      : inner_(std::move(inner)), meter_(std::move(meter)) {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    constexpr auto dir = limits::Direction::from_target;
    std::size_t grant = buf.size();
    // The grant is awaited before the read, so nothing is taken from the target meanwhile. With a
    // 16384-byte buffer, a grant of 4096 and 1000 bytes arriving, settle gets 4096 and 1000, and
    // relayed gets 1000.
    if (meter_->limited(dir)) grant = co_await meter_->take(dir, grant);
    const std::size_t n = co_await inner_->read_some(asio::buffer(buf.data(), std::min(grant, buf.size())), ec);
    meter_->settle(dir, grant, n);
    meter_->relayed(dir, n);
    co_return n;
  }

  // The request goes out in grants of the rate limit; the writer reads no
  // more of the body until they are written, so the sender is held back.
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    constexpr auto dir = limits::Direction::to_target;
    const char* p = static_cast<const char*>(buf.data());
    std::size_t left = buf.size();
    while (left > 0) {
      std::size_t grant = left;
      if (meter_->limited(dir)) grant = co_await meter_->take(dir, grant);
      const std::size_t n = std::min(grant, left);
      co_await inner_->write_all(asio::buffer(p, n), ec);
      // A failed write settles its grant with zero bytes, reports nothing as relayed and ends the
      // loop with the caller's ec set.
      if (ec) {
        meter_->settle(dir, grant, 0);
        co_return;
      }
      meter_->settle(dir, grant, n);
      meter_->relayed(dir, n);
      p += n;
      left -= n;
    }
  }

  void close() override { inner_->close(); }
  awaitable<void> close_gracefully(SteadyClock::duration limit) override {
    co_await inner_->close_gracefully(limit);
  }
  void set_read_deadline(SteadyClock::time_point when) override { inner_->set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<limits::Household> meter_;
};

}  // namespace

dialer::DialFunc metered_dial(dialer::DialFunc dial, std::shared_ptr<limits::Household> meter) {
  // The coroutine reads dial and meter from this closure, so the returned function must outlive
  // each call still running.
  return [dial = std::move(dial), meter = std::move(meter)](const Context& ctx, std::string network,
                                                            std::string address)
             -> awaitable<Result<std::unique_ptr<ByteStream>>> {
    auto conn = co_await dial(ctx, std::move(network), std::move(address));
    if (!conn) {
      metrics::stats().dial_failed(metrics::classify_dial_error(conn.error().code(), conn.error().text()));
      co_return fail(conn.error());
    }
    co_return std::unique_ptr<ByteStream>(std::make_unique<MeteredConn>(std::move(*conn), meter));
  };
}

}  // namespace peerexit::client
