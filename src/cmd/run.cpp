#include "cmd/run.hpp"

#include <csignal>
#include <utility>

#include "client/client.hpp"
#include "cmd/service.hpp"
#include "dialer/basic.hpp"
#include "dns/base.hpp"
#include "util/context.hpp"
#include "util/duration.hpp"

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultConnectPeriod = 10s;
constexpr std::chrono::nanoseconds kFirstConnect = 1s;
constexpr std::chrono::nanoseconds kStatusWait = 3s;

// A ticker that holds at most one undelivered tick: wait() returns at once
// when the tick fell due while the caller was busy, and reset() starts a
// full period from now, dropping any further missed ticks.
class ConnectTicker {
 public:
  ConnectTicker(asio::any_io_executor ex, std::chrono::nanoseconds first)
      : timer_(ex), due_(SteadyClock::now() + first) {}

  awaitable<void> wait() {
    timer_.expires_at(due_);
    error_code ec;
    co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  void reset(std::chrono::nanoseconds period) {
    due_ = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(period);
  }
  void stop() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  SteadyClock::time_point due_;
};

struct Running {
  asio::io_context io{1};
  std::unique_ptr<client::Client> client;
};

awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> listenTask(client::Client* c, Context signalled) {
  // Its result is of no use: an ending context is the normal way out.
  static_cast<void>(co_await c->Listen(signalled));
}

// Steps 10 to 16: the signal watch, the connect loop, Listen, the wait for
// the interrupt and the shutdown. Ends the io_context's work when done.
awaitable<void> serve(client::Client* c, log::Logger* logger, std::chrono::nanoseconds period,
                      asio::io_context* io) {
  auto ex = co_await asio::this_coro::executor;

  // SIGKILL cannot be caught, so only the interrupt is watched. Once the
  // watch is released, a further interrupt ends the process by default.
  asio::signal_set signals(ex, SIGINT);
  auto signalled = Context::with_cancel(ex);
  signals.async_wait([signalled](error_code ec, int) {
    if (!ec) signalled.cancel();
  });

  ConnectTicker ticker(ex, kFirstConnect);

  // The loop does not watch the interrupt: it runs until the client is
  // connected, and only then is the interrupt acted on.
  for (;;) {
    co_await ticker.wait();
    ticker.reset(period);
    auto connected = co_await c->Connect();
    if (!connected) {
      // The authorization completed after the last Status check: the
      // client is connected, which is what the loop waits for.
      if (connected.error().is(client::ErrAlreadyConnected.code())) break;
      // Each address's own cause goes along as "errorCauses".
      logger->error("failed to connect, retry in " + format_duration(period),
                    {log::Bool("connected", false), log::ErrorValue("error", connected.error())});
      continue;
    }
    co_await sleepFor(kStatusWait);
    if (c->Status()) break;
  }

  asio::co_spawn(ex, listenTask(c, signalled), asio::detached);
  co_await signalled.wait();
  notifyStopping();
  static_cast<void>(c->Close());

  // On the way out: ticker, signal watch, Close again (a no-op now).
  ticker.stop();
  error_code ignored;
  signals.clear(ignored);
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

int runClient(const Settings& settings, log::Logger& logger, Prepared prepared) {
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
  auto made = client::NewClient(ex, shared, clientOptions(settings, std::move(prepared), dialer));
  if (!made) logger.fatal("failed to client a client", {log::ErrorValue("error", made.error())});
  running->client = std::move(*made);

  startServices(ex, logger);
  asio::co_spawn(running->io, serve(running->client.get(), &logger, connectPeriod(settings), &running->io),
                 asio::detached);
  running->io.run();
  return 0;
}

}  // namespace peerexit::cmd
