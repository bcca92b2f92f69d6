#include "cmd/validate.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace peerexit::cmd {
namespace {

// host:port as the DNS exchange reads it: a host (a name, an IPv4 address
// or a bracketed IPv6 address) and a decimal port from 1 to 65535.
bool is_host_port(std::string_view a) {
  const auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = a.substr(0, colon);
  const std::string_view port = a.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const unsigned long p = std::stoul(std::string(port));
  if (p == 0 || p > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return !host.empty() && host.find_first_of("[] ") == std::string_view::npos;
  }
  // An unbracketed colon means an IPv6 address without brackets (or junk):
  // the last colon would be taken for the port's.
  return !host.empty() && host.find_first_of(":[] ") == std::string_view::npos;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

Status validateFlags(const Settings& s) {
  using namespace std::chrono_literals;
  if (s.apiKey.empty()) return fail("api key not found");
  if (s.serverAddress.empty()) return fail("server serverAddress not found");
  if (s.dnsAddress.empty()) return fail("dns serverAddress not found");
  if (s.connectTimeout < 1s) return fail("connect timeout can not be less than one second");
  if (s.dialTimeout < 1s) return fail("dial timeout can not be less than one second");
  if (s.dnsTimeout < 1s) return fail("dns timeout can not be less than one second");
  if (s.heartbeatTicker < 5s) return fail("heartbeat ticker can not be less than five seconds");
  if (!is_host_port(s.dnsAddress)) {
    return fail("invalid value " + quoted(s.dnsAddress) + " for -dns: want host:port, e.g. 9.9.9.9:53");
  }
  // Each tunnel holds two buffers of this size for its whole life: a huge
  // value cannot be allocated and would stall every tunnel.
  if (s.copyBuffer > kMaxCopyBuffer) {
    return fail("invalid value " + std::to_string(s.copyBuffer) + " for -buffer-copy: above " +
                std::to_string(kMaxCopyBuffer) + " (16 MiB)");
  }
  return {};
}

}  // namespace peerexit::cmd
