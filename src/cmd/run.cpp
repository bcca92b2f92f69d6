#include "cmd/run.hpp"

#include <utility>

#include "client/client.hpp"
#include "cmd/connect_loop.hpp"
#include "cmd/exit_status.hpp"
#include "cmd/signals.hpp"
#include "cmd/service.hpp"
#include "dialer/basic.hpp"
#include "dns/base.hpp"
#include "limits/household.hpp"
#include "util/context.hpp"
#include "util/task_group.hpp"
#include "util/duration.hpp"

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultConnectPeriod = 10s;
// What the network thread gets after Close to send what it queued (the
// servers' goodbye) before the process ends.
constexpr std::chrono::nanoseconds kCloseLimit = 1s;
// What the client's tasks get to end once they have been told to.
constexpr std::chrono::nanoseconds kJoinLimit = 2s;

awaitable<void> listen_task(client::Client* c, Context stop, std::chrono::nanoseconds period) {
  // Its result is of no use: an ending context is the normal way out.
  static_cast<void>(co_await c->Listen(stop, period));
}

// The signal watch, the connect loop, Listen, the wait for a signal (or a
// refused key) and the shutdown, which ends every task started here and
// in the client. Stops the io_context when done; true when every task of
// the client has ended.
awaitable<bool> serve(client::Client* c, std::shared_ptr<log::Logger> logger, std::chrono::nanoseconds period,
                      asio::io_context* io) {
  auto ex = co_await asio::this_coro::executor;

  // Everything the agent waits for ends with `stop`: a signal, or the
  // servers refusing our key.
  auto stop = Context::with_cancel(ex);
  StopSignals signals(ex, stop);
  auto refused = c->Refused().on_done([stop] { stop.cancel(); });

  TaskGroup listening(ex);
  if (co_await connect_loop(c, logger.get(), period, stop)) {
    listening.spawn(listen_task(c, stop, period));
    co_await stop.wait();
  }
  if (c->Refused().done()) {
    logger->fatal_status(kExitKeyRefused, "failed to authorize, invalid token was given",
                         {log::String("error", "the server refused the API key")});
  }
  notify_stopping();
  static_cast<void>(c->Close());
  // The goodbyes (GoAway and close_notify, or CONNECTION_CLOSE) go out on
  // this executor: stopping it before they are written would leave the
  // servers with a bare reset.
  co_await c->WaitClosed(kCloseLimit);

  // On the way out: the signal watch, Close again (a no-op now), Listen
  // (ended with `stop`) and the client's own tasks.
  signals.release();
  static_cast<void>(c->Close());
  static_cast<void>(co_await listening.join(std::chrono::duration_cast<SteadyClock::duration>(kJoinLimit)));
  const bool joined = co_await c->Join(kJoinLimit);
  // What is left runs on the host's and the limits' own timers, which end
  // with the io_context.
  io->stop();
  co_return joined;
}

}  // namespace

std::chrono::nanoseconds connect_period(const Settings& settings) {
  return settings.connectTicker > std::chrono::nanoseconds::zero() ? settings.connectTicker
                                                                    : kDefaultConnectPeriod;
}

std::vector<client::Option> client_options(const Settings& settings, Prepared prepared,
                                          std::shared_ptr<dialer::Dialer> dialer) {
  return {
      client::WithAPIKey(settings.apiKey),
      client::WithPrivKey(std::move(prepared.priv_key)),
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

int run_client(const Settings& settings, std::shared_ptr<log::Logger> logger, Prepared prepared,
              const std::function<void()>& started) {
  // Declared first, destroyed last: everything below has I/O objects on it.
  // One thread runs every socket and timer; the threads that look names up
  // only post their answers back. So the reactor's per-socket locks can go;
  // the queue of handlers stays locked.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  auto ex = io.get_executor();

  auto lookup = dns::NewBase(ex, settings.dnsAddress, settings.dnsTimeout);
  auto dialer = dialer::NewBasicDialer(lookup, settings.dialTimeout);

  // The household limits (PEEREXIT_RATE_LIMIT, PEEREXIT_DATA_BUDGET,
  // PEEREXIT_STATE_DIR): a bad value ends the start.
  auto limit_settings = limits::settings_from_environment();
  if (!limit_settings) logger->fatal(limit_settings.error().text());
  auto household = limits::Household::make(ex, std::move(*limit_settings), logger);
  if (!household) logger->fatal(household.error().text());
  auto options = client_options(settings, std::move(prepared), dialer);
  const std::shared_ptr<limits::Household> household_limits = *household;
  options.push_back(client::WithIPv4Header(settings.ipv4Header));
  options.push_back(client::WithLimits(household_limits));
  auto made = client::NewClient(ex, logger, std::move(options));
  if (!made) logger->fatal("failed to client a client", {log::ErrorValue("error", made.error())});
  std::unique_ptr<client::Client> client = std::move(*made);
  if (started) started();

  const auto services = start_services(ex, *logger);
  bool joined = false;
  asio::co_spawn(io, serve(client.get(), logger, connect_period(settings), &io),
                 [&joined](std::exception_ptr, bool j) { joined = j; });
  io.run();
  // The budget's count as it stands at the end.
  household_limits->save();
  // A task that would not end still refers to the client: then it stays
  // for the few moments the process has left.
  if (!joined) static_cast<void>(client.release());
  return 0;
}

}  // namespace peerexit::cmd
