#pragma once
// The connect loop of start-up: the first attempt 1 s after it starts,
// then one per connect period, each a Connect of every server; after a
// successful one it waits 3 s and asks whether the client is connected.
#include <chrono>

#include "client/client.hpp"
#include "log/logger.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"

namespace peerexit::cmd {

// Runs until the client is connected (true) or `stop` ends (false), which
// cuts any attempt or wait short.
awaitable<bool> connect_loop(client::Client* client, log::Logger* logger, std::chrono::nanoseconds period,
                            Context stop);

}  // namespace peerexit::cmd
