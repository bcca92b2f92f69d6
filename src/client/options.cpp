/*
 * Builds closures that each carry one setting and write it into a Config when called. They copy
 * the held value rather than move it out, so one Option can be applied to several Configs with the
 * same result; shared pointers copied this way refer to one object. Values are stored unchecked,
 * except for a null household.
 */
#include "client/options.hpp"

namespace peerexit::client {

// A null dialer is stored too; serveHTTP then logs kFailedDial and closes the stream.
Option WithDialer(std::shared_ptr<dialer::Dialer> d) {
  return [d = std::move(d)](Config& c) -> Status {
    c.Dialer = d;
    return {};
  };
}

Option WithConnectTimeout(std::chrono::nanoseconds d) {
  return [d](Config& c) -> Status {
    c.ConnectTimeout = d;
    return {};
  };
}

Option WithDialTimeout(std::chrono::nanoseconds d) {
  return [d](Config& c) -> Status {
    c.DialTimeout = d;
    return {};
  };
}

Option WithIPv4Header(std::string name) {
  return [name = std::move(name)](Config& c) -> Status {
    c.IPv4Header = name;
    return {};
  };
}

Option WithIPv6Header(std::string name) {
  return [name = std::move(name)](Config& c) -> Status {
    c.IPv6Header = name;
    return {};
  };
}

Option WithCopyTimeout(std::chrono::nanoseconds d) {
  return [d](Config& c) -> Status {
    c.CopyTimeout = d;
    return {};
  };
}

Option WithCopyBuffer(std::int64_t size) {
  return [size](Config& c) -> Status {
    c.CopyBuffer = size;
    return {};
  };
}

Option WithReadinessTicker(std::chrono::nanoseconds d) {
  return [d](Config& c) -> Status {
    c.ReadinessTicker = d;
    return {};
  };
}

// Replaces the whole list: two of these in a row leave only the second one's addresses.
Option WithAddress(std::vector<multiaddr::Multiaddr> addrs) {
  return [addrs = std::move(addrs)](Config& c) -> Status {
    c.Addresses = addrs;
    return {};
  };
}

Option WithUseragent(std::string ua) {
  return [ua = std::move(ua)](Config& c) -> Status {
    c.Useragent = ua;
    return {};
  };
}

Option WithAPIKey(std::string key) {
  return [key = std::move(key)](Config& c) -> Status {
    c.APIKey = key;
    return {};
  };
}

Option WithPrivKey(crypto::PrivateKey key) {
  return [key = std::move(key)](Config& c) -> Status {
    c.PrivKey = key;
    return {};
  };
}

Option WithLimits(std::shared_ptr<limits::Household> h) {
  return [h = std::move(h)](Config& c) -> Status {
    // proxyProtocol uses cfg.Limits without a null check, so a null here keeps the earlier value.
    if (h) c.Limits = h;
    return {};
  };
}

}  // namespace peerexit::client
