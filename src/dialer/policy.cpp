#include "dialer/policy.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// First match wins: broadcast is named before the reserved block holding it.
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
    // No site lives in these; some are local services (192.0.0.0/24 holds
    // the NAT64 discovery and DS-Lite addresses).
    {v4(192, 0, 0, 0), 24, "protocol-assignments"},
    {v4(192, 0, 2, 0), 24, "documentation"},
    {v4(198, 51, 100, 0), 24, "documentation"},
    {v4(203, 0, 113, 0), 24, "documentation"},
    {v4(198, 18, 0, 0), 15, "benchmarking"},
    {v4(240, 0, 0, 0), 4, "reserved"},
};

std::string_view v4_range(std::uint32_t x) {
  for (const auto& r : kV4Ranges) {
    const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
    if ((x & mask) == r.net) return r.name;
  }
  return {};
}

using V6Bytes = boost::asio::ip::address_v6::bytes_type;

bool has_prefix(const V6Bytes& b, std::initializer_list<unsigned char> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::uint32_t be32(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return v4(a, b, c, d); }
std::uint32_t be32_at(const V6Bytes& b, std::size_t at) { return be32(b[at], b[at + 1], b[at + 2], b[at + 3]); }

// "<form> of <address>: <range>" when the carried IPv4 address is refused.
std::string judge_carried(std::string_view form, std::uint32_t addr) {
  auto range = v4_range(addr);
  if (range.empty()) return {};
  return std::string(form) + " of " + boost::asio::ip::address_v4(addr).to_string() + ": " + std::string(range);
}

// 64:ff9b:1::/48 is for local use, under whatever prefix length the
// network chose: judge the IPv4 address where a /48 prefix puts it (bits
// 48..63 and 72..87, skipping the u-octet, RFC 6052) and where a /96 inside
// it puts it (the last 32 bits); a refusal by either counts. 0.0.0.0/8 in
// one place only says that layout is not in use; in both, it is judged.
std::string local_nat64_range(const V6Bytes& b) {
  const std::uint32_t layouts[] = {be32(b[6], b[7], b[9], b[10]), be32_at(b, 12)};
  const auto in_use = [](std::uint32_t x) { return (x >> 24) != 0; };
  for (const auto x : layouts) {
    if (!in_use(x)) continue;
    if (auto refused = judge_carried("NAT64", x); !refused.empty()) return refused;
  }
  if (!in_use(layouts[0]) && !in_use(layouts[1])) return judge_carried("NAT64", layouts[0]);
  return {};
}

// IPv6 forms that a translator, relay or tunnel turns into IPv4 packets to
// the address they carry: with NAT64 on the path, 64:ff9b::10.0.0.7 is
// 10.0.0.7 on the host's LAN.
std::string carried_v4_range(const V6Bytes& b) {
  if (has_prefix(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))  // 64:ff9b::/96
    return judge_carried("NAT64", be32_at(b, 12));
  if (has_prefix(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return local_nat64_range(b);  // 64:ff9b:1::/48
  if (has_prefix(b, {0x20, 0x02}))  // 2002::/16
    return judge_carried("6to4", be32_at(b, 2));
  if (has_prefix(b, {0x20, 0x01, 0x00, 0x00})) {  // 2001::/32: the server, then the client (inverted)
    auto server = judge_carried("Teredo server", be32_at(b, 4));
    return server.empty() ? judge_carried("Teredo client", ~be32_at(b, 12)) : server;
  }
  if (has_prefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))  // ::/96, the old IPv4-compatible form
    return judge_carried("IPv4-compatible", be32_at(b, 12));
  return {};
}

std::string_view v6_range(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  if (a.is_unspecified()) return "unspecified";
  if (a.is_loopback()) return "loopback";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local";  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return "private";     // fec0::/10, the old site-local
  if ((b[0] & 0xfe) == 0xfc) return "private";                      // fc00::/7, unique local
  if (b[0] == 0xff) return "multicast";
  if (has_prefix(b, {0x20, 0x01, 0x0d, 0xb8})) return "documentation";  // 2001:db8::/32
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

std::string restricted_range(const boost::asio::ip::address& addr) {
  if (addr.is_v4()) return std::string(v4_range(addr.to_v4().to_uint()));
  const auto a = addr.to_v6();
  // The kernel connects an IPv4-mapped address over IPv4: judge the IPv4
  // address inside, under its own name.
  if (a.is_v4_mapped()) {
    return std::string(v4_range(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a).to_uint()));
  }
  // :: and ::1 keep their own names rather than counting as IPv4-compatible.
  if (auto own = v6_range(a); !own.empty()) return std::string(own);
  return carried_v4_range(a.to_bytes());
}

Status check_target(const TargetPolicy& policy, const boost::asio::ip::address& addr) {
  if (policy.allow_private) return {};
  auto range = restricted_range(addr);
  if (range.empty()) return {};
  return fail(Error(make_error_code(policy_errc::target_not_allowed),
                    "target address not allowed: " + addr.to_string() + " (" + range + ")"));
}

}  // namespace peerexit::dialer
