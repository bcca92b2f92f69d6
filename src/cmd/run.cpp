#include "cmd/run.hpp"

#include <utility>

#include "client/client.hpp"
#include "cmd/connect_loop.hpp"
#include "cmd/signals.hpp"
#include "cmd/service.hpp"
#include "dialer/basic.hpp"
#include "dns/base.hpp"
#include "limits/household.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultConnectPeriod = 10s;
// What the network thread gets after Close to send what it queued (the
// servers' goodbye) before the process ends.
constexpr std::chrono::nanoseconds kCloseLimit = 1s;

struct Running {
  asio::io_context io{1};
  std::unique_ptr<client::Client> client;
};

awaitable<void> listenTask(client::Client* c, Context stop, std::chrono::nanoseconds period) {
  // Its result is of no use: an ending context is the normal way out.
  static_cast<void>(co_await c->Listen(stop, period));
}

// The signal watch, the connect loop, Listen, the wait for a signal (or a
// refused key) and the shutdown. Ends the io_context's work when done.
awaitable<void> serve(client::Client* c, log::Logger* logger, std::chrono::nanoseconds period,
                      asio::io_context* io) {
  auto ex = co_await asio::this_coro::executor;

  // Everything the agent waits for ends with `stop`: a signal, or the
  // servers refusing our key.
  auto stop = Context::with_cancel(ex);
  StopSignals signals(ex, stop);
  auto refused = c->Refused().on_done([stop] { stop.cancel(); });

  if (co_await connectLoop(c, logger, period, stop)) {
    asio::co_spawn(ex, listenTask(c, stop, period), asio::detached);
    co_await stop.wait();
  }
  if (c->Refused().done()) {
    logger->fatal("failed to authorize, invalid token was given",
                  {log::String("error", "the server refused the API key")});
  }
  notifyStopping();
  static_cast<void>(c->Close());
  // The goodbyes (GoAway and close_notify, or CONNECTION_CLOSE) go out on
  // this executor: stopping it before they are written would leave the
  // servers with a bare reset.
  co_await c->WaitClosed(kCloseLimit);

  // On the way out: the signal watch, Close again (a no-op now).
  signals.release();
  static_cast<void>(c->Close());
  // Listen and any stream handlers end with the process.
  io->stop();
}

}  // namespace

std::chrono::nanoseconds connectPeriod(const Settings& settings) {
  return settings.connectTicker > std::chrono::nanoseconds::zero() ? settings.connectTicker
                                                                    : kDefaultConnectPeriod;
}

std::vector<client::Option> clientOptions(const Settings& settings, Prepared prepared,
                                          std::shared_ptr<dialer::Dialer> dialer) {
  return {
      client::WithAPIKey(settings.apiKey),
      client::WithPrivKey(std::move(prepared.privKey)),
      client::WithDialer(std::move(dialer)),
      client::WithConnectTimeout(settings.connectTimeout),
      client::WithDialTimeout(settings.dialTimeout),
      client::WithCopyTimeout(settings.copyTimeout),
      client::WithIPv6Header(settings.ipv6Header),
      client::WithCopyBuffer(settings.copyBuffer),
      client::WithReadinessTicker(settings.heartbeatTicker),
      client::WithUseragent(settings.userAgent),
      client::WithAddress(std::move(prepared.addresses)),
  };
}

int runClient(const Settings& settings, log::Logger& logger, Prepared prepared,
              const std::function<void()>& started) {
  // Listen and stream handlers may still be suspended when the agent is
  // done; like a process that simply ends, nothing of the network is torn
  // down on the way out, so none of them runs against freed objects. The
  // pointer keeps it all reachable until exit.
  static Running* running = nullptr;
  running = new Running;
  auto ex = running->io.get_executor();

  auto lookup = dns::NewBase(ex, settings.dnsAddress, settings.dnsTimeout);
  auto dialer = dialer::NewBasicDialer(settings.ipv4Header, settings.ipv6Header, lookup, settings.dialTimeout);

  // The logger outlives everything here; the client only shares it.
  std::shared_ptr<log::Logger> shared(&logger, [](log::Logger*) {});
  // The household limits (PEEREXIT_RATE_LIMIT, PEEREXIT_DATA_BUDGET,
  // PEEREXIT_STATE_DIR): a bad value ends the start.
  auto limitSettings = limits::settingsFromEnvironment();
  if (!limitSettings) logger.fatal(limitSettings.error().text());
  auto household = limits::Household::make(ex, std::move(*limitSettings), shared);
  if (!household) logger.fatal(household.error().text());
  auto options = clientOptions(settings, std::move(prepared), dialer);
  const std::shared_ptr<limits::Household> householdLimits = *household;
  options.push_back(client::WithLimits(householdLimits));
  auto made = client::NewClient(ex, shared, std::move(options));
  if (!made) logger.fatal("failed to client a client", {log::ErrorValue("error", made.error())});
  running->client = std::move(*made);
  if (started) started();

  startServices(ex, logger);
  asio::co_spawn(running->io, serve(running->client.get(), &logger, connectPeriod(settings), &running->io),
                 asio::detached);
  running->io.run();
  // The budget's count as it stands at the end.
  householdLimits->save();
  return 0;
}

}  // namespace peerexit::cmd
