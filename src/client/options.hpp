#pragma once
// Options: operations applied to a Config in list order. Each constructor
// stores its one value into one field, replacing an earlier one, and never
// fails; validation belongs to the command line.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/config.hpp"
#include "util/result.hpp"

namespace peerexit::client {

using Option = std::function<Status(Config&)>;

Option WithDialer(std::shared_ptr<dialer::Dialer> d);
Option WithConnectTimeout(std::chrono::nanoseconds d);
Option WithDialTimeout(std::chrono::nanoseconds d);
// Not one of the eleven start-up options: the client needs both family
// field names since it takes them out of requests before dialling.
Option WithIPv4Header(std::string name);
Option WithIPv6Header(std::string name);
Option WithCopyTimeout(std::chrono::nanoseconds d);
Option WithCopyBuffer(std::int64_t size);
Option WithReadinessTicker(std::chrono::nanoseconds d);
Option WithAddress(std::vector<multiaddr::Multiaddr> addrs);
Option WithUseragent(std::string ua);
Option WithAPIKey(std::string key);
Option WithPrivKey(crypto::PrivateKey key);
// Not set by any command-line option: from the PEEREXIT_* limit settings.
Option WithLimits(std::shared_ptr<limits::Household> h);

}  // namespace peerexit::client
