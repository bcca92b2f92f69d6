/*
 * Closes surplus connections at a fixed interval. A detached loop sleeps on a timer, then has the
 * host list its connections, lets select_trim pick the ids to close, and closes their muxers. The
 * loop ends when the timer is cancelled or the host is closed or gone.
 */
#include "p2p/host/connmgr.hpp"

#include <algorithm>
#include <map>

#include "p2p/host/conn.hpp"

namespace peerexit::p2p {

std::vector<std::uint64_t> select_trim(std::vector<TrimCandidate> conns, const ConnManagerConfig& cfg,
                                       SteadyClock::time_point now) {
  std::vector<std::uint64_t> out;
  const auto n = static_cast<long>(conns.size());
  if (n < cfg.high_water) return out;
  std::stable_sort(conns.begin(), conns.end(),
                   [](const TrimCandidate& a, const TrimCandidate& b) { return a.opened < b.opened; });
  for (const auto& c : conns) {
    // With low_water 2, high_water 4 and five connections past their grace, three are picked and
    // two remain.
    if (n - static_cast<long>(out.size()) <= cfg.low_water) break;
    if (now - c.opened < cfg.grace) break;  // sorted: the rest are younger
    out.push_back(c.id);
  }
  return out;
}

// ---- the host's trim rounds

awaitable<void> Host::trim_loop(std::weak_ptr<Host> weak, std::shared_ptr<asio::steady_timer> timer,
                                SteadyClock::duration interval) {
  for (;;) {
    timer->expires_after(interval);
    error_code ec;
    co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // The strong reference lasts for one round, so the loop doesn't keep the host alive while it
    // waits.
    auto h = weak.lock();
    if (!h || h->closed_) co_return;
    h->trim_connections();
  }
}

void Host::start_trim_timer() {
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  trim_timer_ = timer;
  asio::co_spawn(ex_, trim_loop(weak_from_this(), timer, cfg_.connmgr.trim_interval), swallow);
}

void Host::trim_connections() {
  std::vector<TrimCandidate> all;
  std::map<std::uint64_t, std::shared_ptr<Conn>> by_id;
  for (const auto& [peer, list] : conns_) {
    for (const auto& c : list) {
      all.push_back({c->id, c->opened});
      by_id[c->id] = c;
    }
  }
  // The walk over conns_ has ended before the first close(), so closing may change conns_ without
  // breaking an iteration.
  for (auto id : select_trim(std::move(all), cfg_.connmgr, SteadyClock::now())) by_id[id]->mux->close();
}

}  // namespace peerexit::p2p
