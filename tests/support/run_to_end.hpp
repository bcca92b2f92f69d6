#pragma once
// Runs one coroutine on `io` until it ends and returns its result. Work
// still pending afterwards (timers of a host, say) is left alone. The
// bound only keeps a broken test from hanging: a minute with nothing to
// run fails it.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "util/asio.hpp"

namespace peerexit::testing {

template <class T>
T run_to_end(asio::io_context& io, awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  io.restart();
  while (!out && !failure && io.run_one_for(std::chrono::seconds(60)) > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("the coroutine did not finish");
  return std::move(*out);
}

}  // namespace peerexit::testing
