/*
 * Starts the agent's side services on its event loop and keeps the service manager informed.
 * start_services always launches the memory trim, adds a once-a-second status loop if
 * NOTIFY_SOCKET is set, and then serves metrics if an address is given. The status text and the
 * readiness decision both come from the shared metrics counters. Every message goes through
 * notify, which does nothing when libsystemd is compiled out or cannot be loaded.
 */
#include "cmd/service.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#if PEEREXIT_HAVE_SYSTEMD
#include <dlfcn.h>
#include <systemd/sd-daemon.h>
#endif
#if PEEREXIT_HAVE_METRICS
#include "metrics/server.hpp"
#endif
#include "cmd/memory_trim.hpp"
#include "metrics/stats.hpp"

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

// How often the status line is brought up to date; READY=1 follows the
// first authorization within this time.
constexpr auto kStatusPeriod = 1s;

#if PEEREXIT_HAVE_SYSTEMD
// libsystemd and what it pulls in (some 0.7 MiB resident) are opened only
// when a service manager started the agent.
using SdNotify = decltype(&::sd_notify);

SdNotify open_sd_notify(std::string* why) {
  void* lib = ::dlopen(PEEREXIT_LIBSYSTEMD_SONAME, RTLD_NOW | RTLD_LOCAL);  // kept open
  void* fn = lib != nullptr ? ::dlsym(lib, "sd_notify") : nullptr;
  // One test covers both failures, since a library that did not open leaves fn null too.
  if (fn == nullptr) {
    const char* e = ::dlerror();
    *why = e != nullptr ? e : "no sd_notify in " PEEREXIT_LIBSYSTEMD_SONAME;
  }
  return reinterpret_cast<SdNotify>(fn);
}

// The function, or nullptr (with the reason, given once) when it cannot be had.
SdNotify sd_notify_fn(std::string* why = nullptr) {
  // Must come before fn, whose initializer writes the reason into it. Both are set on the first
  // call only, so a failed load is not tried again.
  static std::string failure;
  static const SdNotify fn = open_sd_notify(&failure);
  if (why != nullptr) *why = failure;
  return fn;
}
#endif

void notify(const std::string& state) {
#if PEEREXIT_HAVE_SYSTEMD
  // The 0 keeps NOTIFY_SOCKET in the environment, which later messages and under_service_manager
  // still need.
  if (SdNotify fn = sd_notify_fn()) static_cast<void>(fn(0, state.c_str()));
#else
  static_cast<void>(state);
#endif
}

bool under_service_manager() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

awaitable<void> report_status() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool ready = false;
  // Starts empty, which no status text equals, so the first tick sends a message whether or not a
  // server is authorized.
  std::string last;
  for (;;) {
    timer.expires_after(kStatusPeriod);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::string status = service_status();
    // READY=1 goes out once. If the count falls back to zero later, only the status text changes.
    if (!ready && metrics::stats().snapshot().authorized_servers > 0) {
      ready = true;
      notify("READY=1\nSTATUS=" + status);
    } else if (status != last) {
      notify("STATUS=" + status);
    }
    last = std::move(status);
  }
}

}  // namespace

std::string service_status() {
  const auto s = metrics::stats().snapshot();
  return "authorized servers: " + std::to_string(s.authorized_servers) +
         ", open tunnels: " + std::to_string(s.tunnels_open) +
         ", open plain requests: " + std::to_string(s.requests_open);
}

std::shared_ptr<void> start_services(asio::any_io_executor ex, log::Logger& logger) {
  start_memory_trim(ex);
  if (under_service_manager()) {
#if PEEREXIT_HAVE_SYSTEMD
    std::string why;
    if (sd_notify_fn(&why) == nullptr) {
      logger.error("cannot tell the service manager of readiness", {log::String("error", why)});
    }
#endif
    // Sent here because the loop waits a full period before its first report.
    notify("STATUS=connecting");
    asio::co_spawn(ex, report_status(), asio::detached);
  }
  const char* addr = std::getenv("PEEREXIT_METRICS_ADDR");
  // An empty value counts as unset.
  if (addr == nullptr || *addr == '\0') return nullptr;
#if PEEREXIT_HAVE_METRICS
  auto server = metrics::Server::start(ex, addr);
  // The fatal entry ends the process, so the dereference below is reached only with a running
  // server.
  if (!server) logger.fatal("failed to serve metrics", {log::String("error", server.error().text())});
  const auto at = (*server)->endpoint();
  const std::string ip = at.address().to_string();
  // IPv6 addresses get brackets to keep the port apart: ::1 with port 9090 is shown as [::1]:9090.
  const std::string shown = (at.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(at.port());
  logger.info("serving metrics", {log::String("address", shown)});
  // Allowed, but worth an operator's look: others see the traffic counts.
  if (!metrics::is_loopback(at.address())) logger.error("metrics address is not loopback", {log::String("address", shown)});
  // As a shared_ptr<void> it hides the server type from the caller, yet the last release still
  // destroys the server properly.
  return *server;
#else
  logger.fatal("failed to serve metrics", {log::String("error", "built without prometheus-cpp")});
  return nullptr;
#endif
}

void notify_stopping() {
  if (under_service_manager()) notify("STOPPING=1\nSTATUS=disconnecting");
}

}  // namespace peerexit::cmd
