#pragma once
// The lookup the target dialer uses: IP literals and the hosts file first,
// then A and AAAA queries to one configured DNS server, whatever servers
// the system configuration names. The system files still decide the search
// list, the dot threshold, the tries and their time limits.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dns/address.hpp"
#include "dns/dns.hpp"
#include "dns/errors.hpp"

namespace peerexit::dns {

struct Files {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string hosts = "/etc/hosts";
};

// Seams for tests; the agent leaves every one at its default.
struct Knobs {
  // > 0: replaces the configuration's time limit of one try ("timeout:"
  // cannot go below 1 s).
  std::chrono::nanoseconds try_timeout{0};
  // The clock of the 5 s re-checks of both files.
  std::function<SteadyClock::time_point()> now;
  // Source of the default search list; the machine's host name when unset.
  std::optional<std::string> hostname;
  // The source address the machine would use towards a destination; by
  // default found with a connected UDP socket (no packet is sent).
  std::function<std::optional<IP>(const IP&)> source;
};

class Resolver;

class Base : public DNS {
 public:
  explicit Base(std::shared_ptr<Resolver> r) : r_(std::move(r)) {}
  // Errors read "lookup <host> on <entry>: <reason>", or "lookup <host>:
  // <reason>" when no try happened, with a dns::errc (or the transport's)
  // code; an empty result is errc::not_found "ip addresses were not found".
  awaitable<Result<Addresses>> Lookup(const Context& ctx, std::string host) override;

 private:
  std::shared_ptr<Resolver> r_;  // shared by all lookups, never changed
};

// `server_address` is "ip:port" ("[::1]:53"); every connection to a name
// server goes there, opened within `connect_timeout`. Checks nothing.
std::shared_ptr<Base> NewBase(asio::any_io_executor ex, std::string server_address,
                              std::chrono::nanoseconds connect_timeout, Files files = {});
std::shared_ptr<Base> NewBase(asio::any_io_executor ex, std::string server_address,
                              std::chrono::nanoseconds connect_timeout, Files files, Knobs knobs);

}  // namespace peerexit::dns
