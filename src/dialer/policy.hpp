#pragma once
// Which targets proxy users may reach. By default nothing on this machine
// or its networks: loopback, unspecified, link-local, private, shared
// (carrier-grade NAT), multicast and broadcast addresses are refused, and
// the ranges no site lives in (IETF protocol assignments, documentation,
// benchmarking, reserved). An IPv6 address that carries an IPv4 address
// the network may deliver to (IPv4-mapped, NAT64, 6to4, IPv4-compatible,
// Teredo) is judged by that IPv4 address too. The check is made on the
// address about to be connected to, after any name lookup, so a public
// name that resolves to a private address is refused as well, and before
// the connect, so no packet goes to a refused address.
#include <string>
#include <string_view>

#include "util/asio.hpp"
#include "util/result.hpp"

namespace peerexit::dialer {

enum class policy_errc {
  ok = 0,
  target_not_allowed,  // "target address not allowed: <address> (<range>)"
  port_not_allowed,    // "port not allowed"
};

const boost::system::error_category& policy_category();

inline boost::system::error_code make_error_code(policy_errc e) { return {static_cast<int>(e), policy_category()}; }

// The environment variable that lifts the policy when it is "1" (tests,
// demos, operators who want the agent to reach their own networks).
inline constexpr const char* kAllowPrivateTargetsEnv = "PEEREXIT_ALLOW_PRIVATE_TARGETS";

struct TargetPolicy {
  bool allow_private = false;

  // The policy the environment asks for.
  static TargetPolicy from_environment();
};

// Why an address is refused: the name of its range ("loopback",
// "private", ...), or for an IPv6 form that carries a refused IPv4 address
// the form, that address and its range ("NAT64 of 10.0.0.7: private").
// Empty when the address is public. An IPv4-mapped IPv6 address counts as
// its IPv4 address outright ("private").
std::string restricted_range(const boost::asio::ip::address& addr);

// Succeeds when `policy` lets the agent connect to `addr`.
Status check_target(const TargetPolicy& policy, const boost::asio::ip::address& addr);

// The only port a CONNECT may name.
inline constexpr std::string_view kConnectPort = "443";

}  // namespace peerexit::dialer

namespace boost::system {
template <>
struct is_error_code_enum<peerexit::dialer::policy_errc> : std::true_type {};
}  // namespace boost::system
