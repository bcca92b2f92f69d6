#include "cmd/connect_loop.hpp"

#include "util/duration.hpp"

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kFirstConnect = 1s;
constexpr std::chrono::nanoseconds kStatusWait = 3s;

// A ticker that holds at most one undelivered tick: wait() returns at once
// when the tick fell due while the caller was busy, and reset() starts a
// full period from now, dropping any further missed ticks.
class ConnectTicker {
 public:
  ConnectTicker(asio::any_io_executor ex, std::chrono::nanoseconds first)
      : timer_(ex), due_(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(first)) {}

  awaitable<void> wait(const Context& stop) {
    if (stop.done()) co_return;
    timer_.expires_at(due_);
    auto cut = stop.on_done([this] { timer_.cancel(); });
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  void reset(std::chrono::nanoseconds period) {
    due_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(period);
  }

 private:
  asio::steady_timer timer_;
  SteadyClock::time_point due_;
};

awaitable<void> sleep_for(std::chrono::nanoseconds d, Context stop) {
  if (stop.done()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto cut = stop.on_done([&t] { t.cancel(); });
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

}  // namespace

awaitable<bool> connect_loop(client::Client* c, log::Logger* logger, std::chrono::nanoseconds period,
                            Context stop) {
  ConnectTicker ticker(co_await asio::this_coro::executor, kFirstConnect);
  for (;;) {
    co_await ticker.wait(stop);
    if (stop.done()) co_return false;
    ticker.reset(period);
    auto connected = co_await c->Connect(stop);
    if (stop.done()) co_return false;
    if (!connected) {
      // The authorization completed after the last Status check: the
      // client is connected, which is what the loop waits for.
      if (connected.error().is(client::ErrAlreadyConnected.code())) co_return true;
      // Each address's own cause goes along as "errorCauses".
      logger->error("failed to connect, retry in " + format_duration(period),
                    {log::Bool("connected", false), log::ErrorValue("error", connected.error())});
      continue;
    }
    co_await sleep_for(kStatusWait, stop);
    if (stop.done()) co_return false;
    if (c->Status()) co_return true;
  }
}

}  // namespace peerexit::cmd
