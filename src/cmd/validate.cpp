#include "cmd/validate.hpp"

#include <chrono>

namespace peerexit::cmd {

Status validateFlags(const Settings& s) {
  using namespace std::chrono_literals;
  if (s.apiKey.empty()) return fail("api key not found");
  if (s.serverAddress.empty()) return fail("server serverAddress not found");
  if (s.dnsAddress.empty()) return fail("dns serverAddress not found");
  if (s.connectTimeout < 1s) return fail("connect timeout can not be less than one second");
  if (s.dialTimeout < 1s) return fail("dial timeout can not be less than one second");
  if (s.dnsTimeout < 1s) return fail("dns timeout can not be less than one second");
  if (s.heartbeatTicker < 5s) return fail("heartbeat ticker can not be less than five seconds");
  return {};
}

}  // namespace peerexit::cmd
