#include "cmd/run.hpp"

#include <algorithm>
#include <cstdlib>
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
// The whole way out once it has begun: the client's tasks, the servers'
// goodbyes and Listen share this one deadline, so the agent has ended
// within 2 s of the signal whatever was under way, its exit included.
constexpr SteadyClock::duration kShutdownLimit = 1500ms;
// Of that, what the network thread gets after Close to send what it
// queued (the servers' goodbye) before the process ends.
constexpr SteadyClock::duration kCloseLimit = 1s;
// Test-only: holds the shutdown open after "disconnecting" for the given
// duration, so a test can show what a second signal does meanwhile.
constexpr const char* kTestHoldEnv = "PEEREXIT_TEST_HOLD_SHUTDOWN";

awaitable<void> listen_task(client::Client* c, Context stop, std::chrono::nanoseconds period) {
  // Its result is of no use: an ending context is the normal way out.
  static_cast<void>(co_await c->Listen(stop, period));
}

// The hold of kTestHoldEnv; zero when it is not set (or not a duration).
std::chrono::nanoseconds test_hold() {
  const char* v = std::getenv(kTestHoldEnv);
  if (v == nullptr) return {};
  auto d = parse_duration(v);
  return d ? *d : std::chrono::nanoseconds::zero();
}

awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ignored;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ignored));
}

SteadyClock::duration left_until(SteadyClock::time_point deadline) {
  return std::max(deadline - SteadyClock::now(), SteadyClock::duration::zero());
}

// The signal watch, the connect loop, Listen, the wait for a signal (or a
// refused key) and the shutdown, which ends every task started here and
// in the client. Stops the io_context when done; true when every task of
// the client has ended.
awaitable<bool> serve(client::Client* c, std::shared_ptr<log::Logger> logger, std::chrono::nanoseconds period,
                      std::chrono::nanoseconds hold, asio::io_context* io) {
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
  co_await sleep_for(hold);

  const auto deadline = SteadyClock::now() + kShutdownLimit;
  // The client's tasks end now: dials, name lookups and streams under way
  // are cancelled, not left to run into their own time limits.
  bool joined = co_await c->Join(left_until(deadline));
  // The goodbyes (GoAway and close_notify, or CONNECTION_CLOSE) go out on
  // this executor: stopping it before they are written would leave the
  // servers with a bare reset.
  co_await c->WaitClosed(std::min(kCloseLimit, left_until(deadline)));

  // On the way out: the signal watch, Close again (a no-op now) and
  // Listen (ended with `stop`).
  signals.release();
  static_cast<void>(c->Close());
  joined = co_await listening.join(left_until(deadline)) && joined;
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
  asio::co_spawn(io, serve(client.get(), logger, connect_period(settings), test_hold(), &io),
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
