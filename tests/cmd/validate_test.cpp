/*
 * Runs validateFlags over a table of settings and checks that each one either passes or fails with
 * exactly the expected text. Each case starts from the same passing Settings, and its change
 * function then alters one or more fields. Rows that break two fields at once pin the order of the
 * checks, because a single error is reported. Fixed rows and rows built in loops are joined into
 * one list and run by one test, so the case name in the trace is what identifies a failure.
 */
#include "cmd/validate.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;

struct Case {
  std::string name;
  std::function<void(Settings&)> change;  // applied to a key, a server and defaults
  std::string error;                      // empty: passes
};

// Rules checked one by one, from settings that pass.
std::vector<Case> single_rule_cases() {
  // Limits are probed from both sides: 1s passes while 999ms and 1s - 1ns fail, so a check that
  // rounded to whole seconds would be caught. The double rows fix the order: key before timeouts,
  // DNS address before heartbeat, connect before dial, DNS timeout before heartbeat.
  return {
      {"defaults with key and server", [](Settings&) {}, ""},
      {"no key", [](Settings& s) { s.apiKey.clear(); }, "api key not found"},
      {"nothing given", [](Settings& s) { s = Settings{}; }, "api key not found"},
      {"no key, bad timeouts", [](Settings& s) { s.apiKey.clear(); s.dnsTimeout = 0s; },
       "api key not found"},
      {"no server", [](Settings& s) { s.serverAddress.clear(); }, "server serverAddress not found"},
      {"no dns", [](Settings& s) { s.dnsAddress.clear(); }, "dns serverAddress not found"},
      {"no dns, bad heartbeat", [](Settings& s) { s.dnsAddress.clear(); s.heartbeatTicker = 1s; },
       "dns serverAddress not found"},
      {"spaces are not empty", [](Settings& s) { s.apiKey = " "; s.serverAddress = " "; }, ""},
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
      {"dns name and port", [](Settings& s) { s.dnsAddress = "dns.example:5353"; }, ""},
      {"dns IPv6 in brackets", [](Settings& s) { s.dnsAddress = "[::1]:53"; }, ""},
      {"buffer-copy 16 MiB", [](Settings& s) { s.copyBuffer = 16 << 20; }, ""},
      {"unchecked options",
       [](Settings& s) {
         // Only the upper bound of copyBuffer is enforced, so -1 passes here while 16777217 is
         // refused in value_cases.
         s.copyBuffer = -1;
         s.connectTicker = -1s;
         s.copyTimeout = 0s;
         s.protocol.clear();
         s.ipv4Header.clear();
         s.ipv6Header.clear();
       },
       ""},
  };
}

// Malformed -dns values and -buffer-copy values above the bound.
std::vector<Case> value_cases() {
  std::vector<Case> cases;
  const std::string want = "want host:port, e.g. 9.9.9.9:53";
  // Each text breaks host:port in one way, such as a missing or empty part, a port that is no
  // number or lies outside 1 to 65535, or an IPv6 address without proper brackets.
  for (const char* dns : {"127.0.0.1", " ", "127.0.0.1:", ":53", "127.0.0.1:x", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:123456", "::1:53", "[::1]53", "[]:53", "127.0.0.1 :53"}) {
    // The pointer is captured by value because the function runs after this loop has ended; it
    // points to a string literal, which outlives the case.
    cases.push_back({std::string("dns ") + dns, [dns](Settings& s) { s.dnsAddress = dns; },
                     "invalid value \"" + std::string(dns) + "\" for -dns: " + want});
  }
  // Both values are bad and the -dns message is expected, so the address is checked before the
  // buffer size. The shift needs a 64-bit operand, since 1 << 40 does not fit an int.
  cases.push_back({"dns bad, buffer-copy too big",
                   [](Settings& s) { s.dnsAddress = "x"; s.copyBuffer = std::int64_t{1} << 40; },
                   "invalid value \"x\" for -dns: " + want});
  // 16 << 20 is 16777216, so the first value is the smallest one refused; the bound itself passes
  // in single_rule_cases.
  for (std::int64_t big : {(std::int64_t{16} << 20) + 1, std::int64_t{100000000000}}) {
    cases.push_back({"buffer-copy " + std::to_string(big), [big](Settings& s) { s.copyBuffer = big; },
                     "invalid value " + std::to_string(big) + " for -buffer-copy: above 16777216 (16 MiB)"});
  }
  return cases;
}

TEST(ValidateFlags, ReportsTheFirstFailingRule) {
  std::vector<Case> cases = single_rule_cases();
  for (auto& c : value_cases()) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // Settings are rebuilt for every case, so no change leaks into the next one.
    s.apiKey = "K";
    s.serverAddress = "/ip4/127.0.0.1/tcp/4001";
    c.change(s);
    auto got = validateFlags(s);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      // The assertion guards the error() call below, and it ends the whole test, so later cases do
      // not run after it fails.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace peerexit::cmd
