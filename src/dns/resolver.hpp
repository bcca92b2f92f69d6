#pragma once
// The stub resolver behind Base: the two system files, kept fresh, and the
// resolution of one host into sorted addresses.
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dns/base.hpp"
#include "dns/conf.hpp"
#include "dns/exchange.hpp"

namespace peerexit::dns {

// One reading of the resolver configuration.
struct ConfState {
  ResolvConf conf;
  timespec mtime{};  // zero when the file could not be read
  mutable std::atomic<std::uint32_t> rotation{0};
};

class Resolver {
 public:
  Resolver(asio::any_io_executor ex, Dialer dialer, Files files, Knobs knobs);

  // The addresses of `host` as texts, sorted, or the lookup's error. An
  // empty list without error when no name could be asked (".onion").
  awaitable<Result<std::vector<std::string>>> lookup_host(Context ctx, std::string host);

  // The configuration in force, read at the first call and checked again
  // at most every 5 s (by modification time).
  std::shared_ptr<const ConfState> config();
  // The hosts file's addresses for `host`, in file order.
  std::vector<std::string> hosts(std::string_view host);

 private:
  struct HostsState;
  SteadyClock::time_point now() const;
  std::shared_ptr<const ConfState> read_conf() const;
  std::vector<std::optional<IP>> sources(const std::vector<IP>& addrs) const;

  asio::any_io_executor ex_;
  Dialer dialer_;
  Files files_;
  Knobs knobs_;
  std::string hostname_;

  std::atomic<std::shared_ptr<const ConfState>> conf_;
  std::atomic_flag conf_checking_;
  SteadyClock::time_point conf_checked_;  // written only by the one checking

  std::atomic<std::shared_ptr<const HostsState>> hosts_;
  std::atomic<SteadyClock::rep> hosts_expire_{0};
  std::atomic_flag hosts_checking_;
};

}  // namespace peerexit::dns
