// The system files and host names as text: parse them, use what came out
// the way lookups do, and check the address texts read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dns/address.hpp"
#include "dns/conf.hpp"
#include "dns/names.hpp"

using namespace peerexit::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto conf = parse_resolv_conf(text, "host.fuzz.test");
  if (conf.servers.empty() || conf.servers.size() > 3 || conf.ndots < 0 || conf.ndots > 15 ||
      conf.attempts < 1 || conf.timeout.count() < 1) {
    std::abort();
  }

  auto hosts = parse_hosts(text);
  for (const auto& [name, addrs] : hosts.by_name) {
    if (addrs.empty() || lookup_hosts(hosts, name).size() != addrs.size()) std::abort();
    for (const auto& a : addrs) {
      if (!parse_ip(a)) std::abort();
    }
  }

  // The first line as a host name.
  auto host = text.substr(0, text.find('\n'));
  if (is_domain_name(host)) {
    for (const auto& n : name_list(host, conf.ndots, conf.search)) {
      if (n.empty() || n.back() != '.' || n.size() > 254) std::abort();
    }
  }
  std::string zone;
  if (auto ip = parse_ip(host, &zone)) {
    auto again = parse_ip(to_string(*ip));
    if (!again || !(*again == *ip)) std::abort();
  }
  return 0;
}
