#include "client/client.hpp"

#include <chrono>

#include "client/auth.hpp"
#include "client/grouping.hpp"
#include "client/proxy.hpp"
#include "metrics/stats.hpp"

namespace peerexit::client {
namespace {

constexpr std::string_view kProxyProtocol = "/proxy/0.0.1";

// Lost peers clear the flag, whichever peer it was. Ends when the
// subscription is closed or once Listen's context has ended.
awaitable<void> watchConnectedness(std::shared_ptr<p2p::Subscription> sub, Context ctx,
                                   std::atomic<bool>* connected, std::shared_ptr<log::Logger> logger) {
  for (;;) {
    auto ev = co_await sub->next();
    if (!ev || ctx.done()) co_return;
    if (ev->connectedness == p2p::Connectedness::NotConnected ||
        ev->connectedness == p2p::Connectedness::CannotConnect) {
      connected->store(false);
      metrics::stats().serverLost(ev->peer.to_string());
      logger->error("user was disconnected", {log::Bool("connected", false), log::String("peerID", ev->peer.to_string()),
                                              log::String("reason", ev->reason)});
    }
  }
}

}  // namespace

Client::~Client() {
  if (auto s = sub.exchange(nullptr)) s->close();
}

awaitable<peerexit::Status> Client::Connect() {
  if (connected.load()) co_return fail(ErrAlreadyConnected);
  if (config.Addresses.empty()) co_return fail(ErrServersNotFound);
  auto ex = co_await asio::this_coro::executor;
  std::size_t failures = 0;
  std::vector<Error> causes;
  for (const auto& info : config.AddrInfo) {
    // Each server gets the full time limit; an interrupt does not cut an
    // attempt short.
    auto ctx = Context::with_timeout(ex, config.ConnectTimeout);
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
  if (failures == config.AddrInfo.size()) co_return fail(Error(ErrFailedConnect).with_causes(std::move(causes)));
  co_return peerexit::Status{};
}

bool Client::Status() const { return connected.load(); }

awaitable<peerexit::Status> Client::Listen(Context ctx) {
  auto subscribed = host->SubscribeConnectedness();
  if (!subscribed) co_return fail(subscribed.error());
  std::shared_ptr<p2p::Subscription> s = *subscribed;
  sub.store(s);

  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watchConnectedness(s, ctx, &connected, logger), asio::detached);

  // The heartbeat ticks at a fixed rate from now; the end of ctx wakes it.
  auto period = config.ReadinessTicker;
  asio::steady_timer ticker(ex);
  auto stop = ctx.on_done([&ticker] { ticker.cancel(); });
  if (period <= std::chrono::nanoseconds::zero()) {
    // No sensible rate: no heartbeat rather than a busy loop.
    co_await ctx.wait();
    co_return fail(ctx.err());
  }
  auto next = SteadyClock::now();
  while (!ctx.done()) {
    next += period;
    ticker.expires_at(next);
    error_code ec;
    co_await ticker.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ctx.done()) break;
    // A late wake-up drops the ticks it missed instead of bursting them.
    if (auto now = SteadyClock::now(); now - next >= period) next = now;
    const auto load = metrics::stats().snapshot();
    logger->info("running", {log::Bool("connected", connected.load()),
                             log::Int("authorizedServers", load.authorizedServers),
                             log::Int("openTunnels", load.tunnelsOpen), log::Int("openRequests", load.requestsOpen),
                             log::Int("bytesToTargets", static_cast<std::int64_t>(load.bytesToTarget)),
                             log::Int("bytesFromTargets", static_cast<std::int64_t>(load.bytesFromTarget))});
  }
  co_return fail(ctx.err());
}

peerexit::Status Client::Close() {
  if (!connected.load()) return {};
  logger->info("disconnecting");
  if (auto s = sub.exchange(nullptr)) s->close();
  connected.store(false);
  return host->Close();
}

awaitable<void> Client::authorizationProtocol(p2p::StreamPtr stream) {
  // The stream stays open on every way out: the server ends it.
  std::string apiKey = config.APIKey;
  std::string userAgent = config.Useragent;
  co_await authorize(*stream, std::move(apiKey), std::move(userAgent), connected, *logger);
}

Result<std::unique_ptr<Client>> NewClient(asio::any_io_executor ex, std::shared_ptr<log::Logger> logger,
                                          std::vector<Option> options) {
  std::unique_ptr<Client> c(new Client(std::move(logger)));
  client::Config cfg;
  for (auto& opt : options) {
    if (auto st = opt(cfg); !st) return fail(st.error());
  }
  auto grouped = groupAddresses(cfg.Addresses);
  if (!grouped) return fail(grouped.error());
  cfg.AddrInfo = std::move(*grouped);
  c->config = std::move(cfg);

  if (!c->config.PrivKey) return fail("private key not found");
  auto host = p2p::Host::New(ex, p2p::HostConfig{.identity = *c->config.PrivKey,
                                                 .user_agent = c->config.Useragent});
  if (!host) return fail(host.error());
  c->host = std::move(*host);

  Client* self = c.get();
  c->host->SetStreamHandler(std::string(kProxyProtocol), [self](p2p::StreamPtr s) {
    return proxyProtocol(std::move(s), self->config, *self->logger);
  });
  c->host->SetStreamHandler(std::string(kAuthorizationProtocol), [self](p2p::StreamPtr s) {
    return self->authorizationProtocol(std::move(s));
  });
  return c;
}

}  // namespace peerexit::client
