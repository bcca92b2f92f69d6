/*
 * Builds a one-shot signal from a timer that does not expire by itself: set() keeps the first
 * result and cancels the timer, and wait() then reads it.
 */
#include "p2p/transport.hpp"

namespace peerexit::p2p {

Confirmation::Confirmation(asio::any_io_executor ex) : timer_(ex, SteadyClock::time_point::max()) {}

void Confirmation::set(error_code ec) {
  if (done_) return;
  done_ = true;
  ec_ = ec;
  timer_.cancel();
}

awaitable<Status> Confirmation::wait(const Context& ctx) {
  auto reg = ctx.on_done([this] { timer_.cancel(); });
  while (!done_ && !ctx.done()) {
    // Cancellation is the usual wake-up, so its error is dropped.
    error_code ignored;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ignored));
  }
  if (done_ && !ec_) co_return Status{};
  if (done_) co_return fail(Error(ec_, "peer refused the TLS handshake: " + ec_.message()));
  co_return fail(Error(ctx.err()));
}

}  // namespace peerexit::p2p
