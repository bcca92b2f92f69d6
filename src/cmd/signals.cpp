#include "cmd/signals.hpp"

#include <signal.h>

namespace peerexit::cmd {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(asio::any_io_executor ex, Context stop) : signals_(ex, SIGINT, SIGTERM) {
  signals_.async_wait([this, stop](error_code ec, int) {
    if (ec) return;
    release();
    stop.cancel();
  });
  // The handlers are in place: a signal held back so far arrives now.
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignals::~StopSignals() { release(); }

void StopSignals::release() {
  error_code ignored;
  signals_.clear(ignored);
}

}  // namespace peerexit::cmd
