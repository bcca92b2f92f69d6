#include "client/client.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "client/auth.hpp"
#include "client/grouping.hpp"
#include "client/operator_log.hpp"
#include "client/proxy.hpp"
#include "metrics/stats.hpp"
#include "util/duration.hpp"

namespace peerexit::client {
namespace {

constexpr std::string_view kProxyProtocol = "/proxy/0.0.1";

// Sleeps until `when` or until ctx or `halt` ends, whichever is first.
awaitable<void> sleep_until(SteadyClock::time_point when, Context ctx, Context halt) {
  if (ctx.done() || halt.done()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, when);
  auto stop = ctx.on_done([&t] { t.cancel(); });
  auto halted = halt.on_done([&t] { t.cancel(); });
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Waits until the link reports a change (its stop is one) or ctx ends.
awaitable<void> wait_for_change(ServerLinkPtr link, Context ctx) {
  if (ctx.done() || link->stopped()) co_return;
  auto stop = ctx.on_done([link] { link->changed(); });
  co_await link->wake.wait();
}

}  // namespace

// A server opens the authorization stream as soon as we connect; one that
// has not asked and answered within twice the exchange's own limit never
// will on this connection. It is closed, so the server is dialled afresh
// instead of holding an agent that can serve nobody.
awaitable<void> await_authorization(Client* c, ServerLinkPtr link, std::uint64_t generation) {
  const auto limit = std::chrono::duration_cast<SteadyClock::duration>(2 * c->config->AuthTimeout);
  co_await sleep_until(SteadyClock::now() + limit, c->tasks.context(), link->halt);
  // The client may be gone: the link says so before c is touched.
  if (link->stopped() || link->authorized || link->generation != generation) co_return;
  if (c->host->ConnectednessOf(link->info.ID) != p2p::Connectedness::Connected) co_return;
  c->logger->error("server did not authorize in time", {log::String("peer", link->info.ID.to_string())});
  c->host->ClosePeer(link->info.ID);
}

// Lost connections clear their server's part of the flag. Runs from
// NewClient until the subscription is closed, so a loss is seen at any
// moment, also before start-up has finished connecting.
awaitable<void> watch_connectedness(std::shared_ptr<p2p::Subscription> sub, Client* c) {
  for (;;) {
    auto ev = co_await sub->next();
    // Closed: by Close or by the client going away; c may be gone.
    if (!ev) co_return;
    if (ev->connectedness == p2p::Connectedness::NotConnected ||
        ev->connectedness == p2p::Connectedness::CannotConnect) {
      c->lost(ev->peer, ev->reason);
    } else if (ev->connectedness == p2p::Connectedness::Connected) {
      if (auto link = c->link_ptr_of(ev->peer)) {
        ++link->generation;
        link->changed();
        c->tasks.spawn(await_authorization(c, link, link->generation));
      }
    }
  }
}

// Keeps one server: while its connection stands, waits; once it is gone,
// dials it again every period ± 20 % until the server has authorized us
// over a new connection. Until ctx ends or the client closes.
awaitable<void> keep_server(Client* c, ServerLinkPtr link, Context ctx, std::chrono::nanoseconds period) {
  auto ex = co_await asio::this_coro::executor;
  std::chrono::nanoseconds delay{0};
  bool fresh = true;  // the next wait is the first after a loss
  for (;;) {
    if (ctx.done() || link->stopped()) break;
    if (fresh) delay = jittered(period, c->rng);
    fresh = false;
    if (link->authorized || c->host->ConnectednessOf(link->info.ID) == p2p::Connectedness::Connected) {
      // Authorized, or the server is about to ask: the next change (a
      // loss, an answer) tells what to do.
      co_await wait_for_change(link, ctx);
      fresh = true;
      continue;
    }
    co_await sleep_until(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(delay), ctx,
                        link->halt);
    if (ctx.done() || link->stopped()) break;
    if (c->host->ConnectednessOf(link->info.ID) == p2p::Connectedness::Connected) continue;

    auto attempt = Context::with_timeout(ex, c->config->ConnectTimeout);
    auto cut = ctx.on_done([attempt] { attempt.cancel(); });
    auto halted = link->halt.on_done([attempt] { attempt.cancel(); });
    const p2p::AddrInfo peer{link->info.ID, link->info.Addrs};
    auto r = co_await c->host->Connect(attempt, peer);
    attempt.cancel();
    if (ctx.done() || link->stopped()) break;
    delay = jittered(period, c->rng);
    if (!r) {
      c->logger->error("failed to connect, retry in " + format_duration(delay),
                       {log::Bool("connected", c->connected), log::String("error", r.error().text()),
                        log::String("peer", link->info.ID.to_string())});
    }
  }
  link->kept = false;
}

Client::~Client() {
  tasks.stop();
  for (auto& l : links) l->stop();
  if (auto s = std::exchange(sub, nullptr)) s->close();
  if (host) {
    host->RemoveStreamHandler(std::string(kProxyProtocol));
    host->RemoveStreamHandler(std::string(kAuthorizationProtocol));
  }
}

ServerLinkPtr Client::link_ptr_of(const p2p::PeerId& peer) {
  for (auto& l : links) {
    if (l->info.ID == peer) return l;
  }
  return nullptr;
}

ServerLink* Client::link_of(const p2p::PeerId& peer) { return link_ptr_of(peer).get(); }

void Client::update_connected() {
  connected = std::any_of(links.begin(), links.end(), [](const ServerLinkPtr& l) { return l->authorized; });
}

void Client::lost(const p2p::PeerId& peer, const std::string& reason) {
  auto* link = link_of(peer);
  // Peers that are not our servers never authorized us: nothing to lose.
  if (link == nullptr) return;
  link->changed();
  if (!link->authorized) return;
  link->authorized = false;
  update_connected();
  metrics::stats().server_lost(peer.to_string());
  logger->error("user was disconnected", {log::Bool("connected", connected),
                                          log::String("peerID", peer.to_string()), log::String("reason", reason)});
}

awaitable<peerexit::Status> Client::Connect(Context stop) {
  if (connected) co_return fail(ErrAlreadyConnected);
  if (config->Addresses.empty()) co_return fail(ErrServersNotFound);
  auto ex = co_await asio::this_coro::executor;
  std::size_t failures = 0;
  std::vector<Error> causes;
  for (const auto& info : config->AddrInfo) {
    if (stop.done()) {
      ++failures;
      continue;
    }
    // Each server gets the full time limit, unless the agent is stopping.
    auto ctx = Context::with_timeout(ex, config->ConnectTimeout);
    auto cut = stop.on_done([ctx] { ctx.cancel(); });
    // A named record, not a temporary: g++ 12 destroys temporaries inside
    // a co_await expression twice.
    const p2p::AddrInfo peer{info.ID, info.Addrs};
    auto r = co_await host->Connect(ctx, peer);
    ctx.cancel();
    if (!r) {
      ++failures;
      // One cause per address that was tried, each naming its address.
      if (r.error().causes().empty()) {
        causes.emplace_back(r.error().code(), info.ID.to_string() + ": " + r.error().text());
      } else {
        causes.insert(causes.end(), r.error().causes().begin(), r.error().causes().end());
      }
    }
  }
  if (failures == config->AddrInfo.size()) co_return fail(Error(ErrFailedConnect).with_causes(std::move(causes)));
  co_return peerexit::Status{};
}

bool Client::Status() const { return connected; }

namespace {

// The heartbeat entry. With household limits it also carries the rate in
// use each way since the last heartbeat, and what is left of the data
// budget. (Kept out of Listen: a plain function, not coroutine state.)
void log_heartbeat(log::Logger& logger, bool connected, std::chrono::nanoseconds period, std::uint64_t& last_to,
                  std::uint64_t& last_from) {
  const auto load = metrics::stats().snapshot();
  const auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  const double secs = std::chrono::duration<double>(period).count();
  const auto rate_to = log::Int("rateToTargets", static_cast<std::int64_t>((load.bytes_to_target - last_to) / secs));
  const auto rate_from = log::Int("rateFromTargets", static_cast<std::int64_t>((load.bytes_from_target - last_from) / secs));
  last_to = load.bytes_to_target;
  last_from = load.bytes_from_target;
  const auto common = {log::Bool("connected", connected), log::Int("authorizedServers", load.authorized_servers),
                       log::Int("openTunnels", load.tunnels_open), log::Int("openRequests", load.requests_open),
                       log::Int("bytesToTargets", i64(load.bytes_to_target)),
                       log::Int("bytesFromTargets", i64(load.bytes_from_target))};
  const auto c = common.begin();
  if (load.rate_limit > 0 && load.budget_bytes > 0) {
    logger.info("running", {c[0], c[1], c[2], c[3], c[4], c[5], log::Int("rateLimit", i64(load.rate_limit)), rate_to,
                            rate_from, log::Int("budgetLeft", i64(load.budget_left)),
                            log::Bool("budgetSpent", load.budget_left == 0)});
  } else if (load.rate_limit > 0) {
    logger.info("running", {c[0], c[1], c[2], c[3], c[4], c[5], log::Int("rateLimit", i64(load.rate_limit)), rate_to,
                            rate_from});
  } else if (load.budget_bytes > 0) {
    logger.info("running", {c[0], c[1], c[2], c[3], c[4], c[5], log::Int("budgetLeft", i64(load.budget_left)),
                            log::Bool("budgetSpent", load.budget_left == 0)});
  } else {
    logger.info("running", common);
  }
}

}  // namespace

awaitable<peerexit::Status> Client::Listen(Context ctx, std::chrono::nanoseconds redial_period) {
  if (!sub) co_return fail(Error(make_error_code(errc::closed), "subscription closed"));
  auto ex = co_await asio::this_coro::executor;
  if (redial_period <= std::chrono::nanoseconds::zero()) redial_period = kDefaultRedialPeriod;
  for (auto& l : links) {
    if (l->kept || l->stopped()) continue;
    l->kept = true;
    tasks.spawn(keep_server(this, l, ctx, redial_period));
  }

  // The heartbeat ticks at a fixed rate from now; the end of ctx wakes it.
  auto period = config->ReadinessTicker;
  asio::steady_timer ticker(ex);
  auto stop = ctx.on_done([&ticker] { ticker.cancel(); });
  if (period <= std::chrono::nanoseconds::zero()) {
    // No sensible rate: no heartbeat rather than a busy loop.
    co_await ctx.wait();
    co_return fail(ctx.err());
  }
  auto next = SteadyClock::now();
  std::uint64_t last_to = metrics::stats().snapshot().bytes_to_target;
  std::uint64_t last_from = metrics::stats().snapshot().bytes_from_target;
  while (!ctx.done()) {
    next += period;
    ticker.expires_at(next);
    error_code ec;
    co_await ticker.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ctx.done()) break;
    // A late wake-up drops the ticks it missed instead of bursting them.
    if (auto now = SteadyClock::now(); now - next >= period) next = now;
    log_heartbeat(*logger, connected, period, last_to, last_from);
  }
  co_return fail(ctx.err());
}

peerexit::Status Client::Close() {
  if (!connected) return {};
  logger->info("disconnecting");
  if (auto s = std::exchange(sub, nullptr)) s->close();
  for (auto& l : links) {
    l->authorized = false;
    l->stop();
  }
  connected = false;
  return host->Close();
}

awaitable<void> Client::WaitClosed(std::chrono::nanoseconds limit) {
  co_await host->WaitClosed(std::chrono::duration_cast<SteadyClock::duration>(limit));
}

awaitable<bool> Client::Join(std::chrono::nanoseconds limit) {
  tasks.stop();
  if (auto s = std::exchange(sub, nullptr)) s->close();
  for (auto& l : links) l->stop();
  // Silently: the flag is no longer anybody's concern.
  static_cast<void>(host->Close());
  co_return co_await tasks.join(std::chrono::duration_cast<SteadyClock::duration>(limit));
}

awaitable<void> Client::authorizationProtocol(p2p::StreamPtr stream) {
  return authorization_task(this, present, config, logger, std::move(stream));
}

awaitable<void> Client::authorization_task(Client* c, std::weak_ptr<const bool> present,
                                          std::shared_ptr<const Config> cfg, std::shared_ptr<log::Logger> logger,
                                          p2p::StreamPtr stream) {
  // The stream stays open on every way out: the server ends it.
  // Named copies, not temporaries: g++ 12 destroys temporaries inside a
  // co_await expression twice.
  std::string apiKey = cfg->APIKey;
  std::string userAgent = cfg->Useragent;
  const auto outcome = co_await authorize(*stream, std::move(apiKey), std::move(userAgent), cfg->AuthTimeout, *logger);
  if (present.expired()) co_return;
  c->settle_authorization(outcome, *stream);
}

void Client::settle_authorization(AuthOutcome outcome, p2p::Stream& stream) {
  const p2p::PeerId& peer = stream.remote_peer();
  switch (outcome) {
    case AuthOutcome::accepted: {
      // The answer may come just as the connection goes: only a standing
      // connection counts.
      if (host->ConnectednessOf(peer) != p2p::Connectedness::Connected) return;
      if (auto* link = link_of(peer)) {
        link->authorized = true;
        link->changed();
      }
      connected = true;
      log_server_authorized(stream, *logger);
      logger->info("running", {log::Bool("connected", true)});
      break;
    }
    case AuthOutcome::refused:
      refused.cancel();
      break;
    case AuthOutcome::failed:
      // A server that answers nonsense, or nothing, gets a fresh
      // connection later rather than this one kept idle.
      host->ClosePeer(peer);
      break;
  }
}

Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger,
                                          std::vector<Option> options) {
  std::unique_ptr<Client> c(new Client(ex, std::move(logger)));
  client::Config cfg;
  for (auto& opt : options) {
    if (auto st = opt(cfg); !st) return fail(st.error());
  }
  auto grouped = group_addresses(cfg.Addresses);
  if (!grouped) return fail(grouped.error());
  cfg.AddrInfo = std::move(*grouped);
  c->config = std::make_shared<const client::Config>(std::move(cfg));

  if (!c->config->PrivKey) return fail("private key not found");
  auto host = p2p::Host::New(ex, p2p::HostConfig{.identity = *c->config->PrivKey,
                                                 .user_agent = c->config->Useragent});
  if (!host) return fail(host.error());
  c->host = std::move(*host);
  c->refused = Context::with_cancel(ex);
  for (const auto& info : c->config->AddrInfo) c->links.push_back(std::make_shared<ServerLink>(ex, info));

  // Losses are watched from the start: one in the first moments after an
  // authorization must clear the flag as much as a later one.
  auto subscribed = c->host->SubscribeConnectedness();
  if (!subscribed) return fail(subscribed.error());
  c->sub = *subscribed;
  c->tasks.spawn(watch_connectedness(*subscribed, c.get()));

  // The proxy handler holds what it uses; it ends when the client's tasks
  // are stopped. (The destructor removes both handlers.)
  Client* self = c.get();
  c->host->SetStreamHandler(std::string(kProxyProtocol), [self](p2p::StreamPtr s) {
    return self->tasks.counted(serve_proxy_stream(std::move(s), self->config, self->logger, self->tasks.context()));
  });
  c->host->SetStreamHandler(std::string(kAuthorizationProtocol), [self](p2p::StreamPtr s) {
    return self->tasks.counted(self->authorizationProtocol(std::move(s)));
  });
  return c;
}

}  // namespace peerexit::client
