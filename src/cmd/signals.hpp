#pragma once
// The signals that end the agent: SIGINT (Ctrl-C) and SIGTERM (what
// service managers send).
#include "util/asio.hpp"
#include "util/context.hpp"

namespace peerexit::cmd {

// Holds SIGINT and SIGTERM back from the process start until a StopSignals
// watch exists, so one that arrives while the identity key is made is
// acted on like any later one instead of killing the agent unlogged.
void hold_stop_signals();

// Ends `stop` on the first SIGINT or SIGTERM and then lets go of both, so
// a second one has its default effect and ends the agent at once however
// far the shutdown has got.
class StopSignals {
 public:
  StopSignals(asio::any_io_executor ex, Context stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Lets go of both signals (their default effect again).
  void release();

 private:
  asio::signal_set signals_;
};

}  // namespace peerexit::cmd
