/*
 * Once a second a detached coroutine takes the growth of the relayed byte total, feeds it to a
 * TrimRule and frees memory when the rule says so. The rule's single flag carries a burst over to
 * the first calm period.
 */
#include "cmd/memory_trim.hpp"

#include <chrono>

#include "metrics/stats.hpp"
#include "util/free_memory.hpp"

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

std::uint64_t relayed() {
  const auto s = metrics::stats().snapshot();
  return s.bytes_to_target + s.bytes_from_target;
}

awaitable<void> trim_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TrimRule rule;
  std::uint64_t last = relayed();
  for (;;) {
    timer.expires_after(1s);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    const std::uint64_t now = relayed();
    if (rule.after_period(now - last)) release_free_memory();
    last = now;
  }
}

}  // namespace

bool TrimRule::after_period(std::uint64_t bytes) {
  if (bytes >= kBusy) {
    owed_ = true;
    return false;
  }
  // In between, the flag stays as it is: periods of 2 MiB, 500 KiB and 10 KiB trim only at the
  // third.
  if (bytes >= kCalm || !owed_) return false;
  owed_ = false;
  return true;
}

void start_memory_trim(asio::any_io_executor ex) { asio::co_spawn(ex, trim_loop(), asio::detached); }

}  // namespace peerexit::cmd
