#include "dialer/policy.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace peerexit::dialer {
namespace {

class PolicyCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "peerexit.dialer.policy"; }
  std::string message(int ev) const override {
    switch (static_cast<policy_errc>(ev)) {
      case policy_errc::ok: return "ok";
      case policy_errc::target_not_allowed: return "target address not allowed";
      case policy_errc::port_not_allowed: return "port not allowed";
    }
    return "unknown policy error";
  }
};

struct V4Range {
  std::uint32_t net;
  int bits;
  std::string_view name;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr V4Range kV4Ranges[] = {
    {v4(0, 0, 0, 0), 8, "unspecified"},      // "this network"; 0.0.0.0 reaches the host itself
    {v4(127, 0, 0, 0), 8, "loopback"},
    {v4(169, 254, 0, 0), 16, "link-local"},  // cloud metadata services live here
    {v4(10, 0, 0, 0), 8, "private"},
    {v4(172, 16, 0, 0), 12, "private"},
    {v4(192, 168, 0, 0), 16, "private"},
    {v4(100, 64, 0, 0), 10, "shared"},       // carrier-grade NAT, RFC 6598
    {v4(224, 0, 0, 0), 4, "multicast"},
    {v4(255, 255, 255, 255), 32, "broadcast"},
};

std::string_view v4_range(const boost::asio::ip::address_v4& a) {
  const std::uint32_t x = a.to_uint();
  for (const auto& r : kV4Ranges) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((x & mask) == r.net) return r.name;
  }
  return {};
}

}  // namespace

const boost::system::error_category& policy_category() {
  static const PolicyCategory cat;
  return cat;
}

TargetPolicy TargetPolicy::from_environment() {
  const char* v = std::getenv(kAllowPrivateTargetsEnv);
  return TargetPolicy{v != nullptr && std::strcmp(v, "1") == 0};
}

std::string_view restricted_range(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return v4_range(addr.to_v4());
  const auto a = addr.to_v6();
  // The kernel connects an IPv4-mapped address over IPv4: judge the IPv4
  // address inside.
  if (a.is_v4_mapped()) return v4_range(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a));
  const auto b = a.to_bytes();
  if (a.is_unspecified()) return "unspecified";
  if (a.is_loopback()) return "loopback";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "private";     // fec0::/10, the old site-local
  if ((b[0] & 0xfe) == 0xfc) return "private";                      // fc00::/7, unique local
  if (b[0] == 0xff) return "multicast";
  return {};
}

Status check_target(const TargetPolicy& policy, const boost::asio::ip::address& addr) {
  if (policy.allow_private) return {};
  auto range = restricted_range(addr);
  if (range.empty()) return {};
  return fail(Error(make_error_code(policy_errc::target_not_allowed),
                    "target address not allowed: " + addr.to_string() + " (" + std::string(range) + ")"));
}

}  // namespace peerexit::dialer
