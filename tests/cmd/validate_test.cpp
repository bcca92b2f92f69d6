#include "cmd/validate.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  std::function<void(Settings&)> change;  // applied to a key, a server and defaults
  std::string error;                      // empty: passes
};

TEST(ValidateFlags, ReportsTheFirstFailingRule) {
  const Case cases[] = {
      {"defaults with key and server", [](Settings&) {}, ""},
      {"no key", [](Settings& s) { s.apiKey.clear(); }, "api key not found"},
      {"nothing given", [](Settings& s) { s = Settings{}; }, "api key not found"},
      {"no key, bad timeouts", [](Settings& s) { s.apiKey.clear(); s.dnsTimeout = 0s; },
       "api key not found"},
      {"no server", [](Settings& s) { s.serverAddress.clear(); }, "server serverAddress not found"},
      {"no dns", [](Settings& s) { s.dnsAddress.clear(); }, "dns serverAddress not found"},
      {"no dns, bad heartbeat", [](Settings& s) { s.dnsAddress.clear(); s.heartbeatTicker = 1s; },
       "dns serverAddress not found"},
      {"spaces are not empty",
       [](Settings& s) { s.apiKey = " "; s.serverAddress = " "; s.dnsAddress = " "; }, ""},
      {"connect 1s", [](Settings& s) { s.connectTimeout = 1s; }, ""},
      {"connect 999ms", [](Settings& s) { s.connectTimeout = 999ms; },
       "connect timeout can not be less than one second"},
      {"connect 1s-1ns", [](Settings& s) { s.connectTimeout = 1s - 1ns; },
       "connect timeout can not be less than one second"},
      {"connect 0", [](Settings& s) { s.connectTimeout = 0s; },
       "connect timeout can not be less than one second"},
      {"connect and dial short", [](Settings& s) { s.connectTimeout = 0s; s.dialTimeout = 0s; },
       "connect timeout can not be less than one second"},
      {"dial 1s", [](Settings& s) { s.dialTimeout = 1s; }, ""},
      {"dial 999ms", [](Settings& s) { s.dialTimeout = 999ms; },
       "dial timeout can not be less than one second"},
      {"dial negative", [](Settings& s) { s.dialTimeout = -1h; },
       "dial timeout can not be less than one second"},
      {"dns 1s", [](Settings& s) { s.dnsTimeout = 1s; }, ""},
      {"dns -5s", [](Settings& s) { s.dnsTimeout = -5s; },
       "dns timeout can not be less than one second"},
      {"dns and heartbeat short", [](Settings& s) { s.dnsTimeout = 0s; s.heartbeatTicker = 0s; },
       "dns timeout can not be less than one second"},
      {"heartbeat 5s", [](Settings& s) { s.heartbeatTicker = 5s; }, ""},
      {"heartbeat 4999ms", [](Settings& s) { s.heartbeatTicker = 4999ms; },
       "heartbeat ticker can not be less than five seconds"},
      {"heartbeat negative", [](Settings& s) { s.heartbeatTicker = -15s; },
       "heartbeat ticker can not be less than five seconds"},
      {"unchecked options",
       [](Settings& s) {
         s.copyBuffer = -1;
         s.connectTicker = -1s;
         s.copyTimeout = 0s;
         s.protocol.clear();
         s.ipv4Header.clear();
         s.ipv6Header.clear();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.apiKey = "K";
    s.serverAddress = "/ip4/127.0.0.1/tcp/4001";
    c.change(s);
    auto got = validateFlags(s);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace peerexit::cmd
