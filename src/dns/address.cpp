/*
 * Parses and prints IP addresses, and sorts candidate destinations by the RFC 6724 rules.
 * Addresses are held as 16 bytes, IPv4 in its mapped form ::ffff:a.b.c.d with the v4 flag set, so
 * one policy table and one prefix test serve both families. The sort looks up scope, precedence
 * and label for each destination and its source, then compares destinations pair by pair, the
 * first rule that tells them apart deciding. No state is kept between calls.
 */
#include "dns/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace peerexit::dns {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped(const std::array<std::uint8_t, 16>& b) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b.begin());
}

// RFC 6724 section 2.1, longest prefix first.
struct Policy {
  std::array<std::uint8_t, 16> prefix;
  int bits;
  std::uint8_t precedence;
  std::uint8_t label;
};
// attr_of takes the first row that matches, so order matters: with ::/96 above ::1/128, loopback
// would get precedence 1 instead of 50. The last row matches any address.
const Policy kPolicies[] = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, 50, 0},   // ::1/128
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, 35, 4},           // ::ffff:0:0/96
    {{}, 96, 1, 3},                                                    // ::/96
    {{0x20, 0x01}, 32, 5, 5},                                          // 2001::/32
    {{0x20, 0x02}, 16, 30, 2},                                         // 2002::/16
    {{0x3f, 0xfe}, 16, 1, 12},                                         // 3ffe::/16
    {{0xfe, 0xc0}, 10, 1, 11},                                         // fec0::/10
    {{0xfc}, 7, 3, 13},                                                // fc00::/7
    {{}, 0, 40, 1},                                                    // ::/0
};

bool in_prefix(const std::array<std::uint8_t, 16>& a, const Policy& p) {
  int bits = p.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // A partial last byte compares only its high bits: for fec0::/10 the second byte has 2 bits
    // left, giving mask 0xc0. A length of 0 compares nothing and matches.
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (p.prefix[i] & mask)) return false;
  }
  return true;
}

// These are the scope numbers multicast addresses carry, so scope_of can return that nibble
// unconverted and the values still compare.
enum Scope : std::uint8_t { kLinkLocal = 0x2, kSiteLocal = 0x5, kGlobal = 0xe };

struct Attr {
  std::uint8_t scope = 0;
  std::uint8_t precedence = 0;
  std::uint8_t label = 0;
};

std::uint8_t scope_of(const IP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    if (b[12] == 127 || (b[12] == 169 && b[13] == 254)) return kLinkLocal;
    return kGlobal;
  }
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)) return kLinkLocal;
  if (b[0] == 0xff) return b[1] & 0xf;  // multicast carries its scope
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return kSiteLocal;
  return kGlobal;
}

Attr attr_of(const IP& ip) {
  for (const auto& p : kPolicies) {
    if (in_prefix(ip.bytes, p)) return {scope_of(ip), p.precedence, p.label};
  }
  return {};
}

// Common prefix of two IPv6 addresses, looked at up to 64 bits.
int common_prefix_len(const IP& a, const IP& b) {
  int n = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint8_t x = a.bytes[i] ^ b.bytes[i];
    if (x == 0) {
      n += 8;
      continue;
    }
    // Ends because x is not zero. 2001:db8:: and 2001:db9:: share three bytes (24), then 0xb8 ^
    // 0xb9 = 1 adds 7, giving 31.
    while (!(x & 0x80)) {
      ++n;
      x = static_cast<std::uint8_t>(x << 1);
    }
    break;
  }
  return n;
}

}  // namespace

IP IP::from4(const std::array<std::uint8_t, 4>& a) {
  IP ip;
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
  std::copy(a.begin(), a.end(), ip.bytes.begin() + 12);
  ip.v4 = true;
  return ip;
}

IP IP::from16(const std::array<std::uint8_t, 16>& a) {
  IP ip;
  ip.bytes = a;
  ip.v4 = is_mapped(a);
  return ip;
}

// The zone is written only when the IPv6 branch succeeds, and is then empty if the text had none;
// IPv4 input and failures leave it untouched.
std::optional<IP> parse_ip(std::string_view s, std::string* zone) {
  // inet_pton would stop at a NUL and accept what came before it.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  std::string z;
  if (auto pct = text.find('%'); pct != std::string::npos) {
    z = text.substr(pct + 1);
    text.resize(pct);
    if (z.empty()) return std::nullopt;
  }
  if (z.empty() && text.find(':') == std::string::npos) {
    // inet_pton takes exactly four decimal parts and rejects leading zeros.
    std::array<std::uint8_t, 4> a{};
    if (inet_pton(AF_INET, text.c_str(), a.data()) != 1) return std::nullopt;
    return IP::from4(a);
  }
  std::array<std::uint8_t, 16> a{};
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::nullopt;
  if (zone) *zone = std::move(z);
  return IP::from16(a);
}

std::string to_string(const IP& ip) {
  const auto& b = ip.bytes;
  char buf[64];
  if (ip.v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
    return buf;
  }
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 prints as
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;  // a single zero group stays "0"
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i skips the last zero group of the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

// srcs[i] is the source address for addrs[i], or empty if there is none. Lists of different
// lengths leave addrs as it was. Only addrs is reordered, so the two no longer line up afterwards.
void sort_by_rfc6724(std::vector<IP>& addrs, const std::vector<std::optional<IP>>& srcs) {
  const std::size_t n = addrs.size();
  if (n < 2 || srcs.size() != n) return;
  std::vector<Attr> da(n), sa(n);
  for (std::size_t i = 0; i < n; ++i) {
    da[i] = attr_of(addrs[i]);
    if (srcs[i]) sa[i] = attr_of(*srcs[i]);
  }
  // True when destination i goes before destination j.
  auto prefer = [&](std::size_t i, std::size_t j) {
    const bool has_i = srcs[i].has_value(), has_j = srcs[j].has_value();
    // Past this line both sources exist, which the dereferences below rely on.
    if (!has_i || !has_j) return has_i && !has_j;  // rule 1
    bool scope_i = da[i].scope == sa[i].scope, scope_j = da[j].scope == sa[j].scope;
    if (scope_i != scope_j) return scope_i;  // rule 2
    bool label_i = da[i].label == sa[i].label, label_j = da[j].label == sa[j].label;
    // An IPv6 destination (label 1) with a 2002::/16 source (label 2) loses here to IPv4 with an
    // IPv4 source, although its precedence of 40 beats 35.
    if (label_i != label_j) return label_i;  // rule 5
    if (da[i].precedence != da[j].precedence) return da[i].precedence > da[j].precedence;  // 6
    if (da[i].scope != da[j].scope) return da[i].scope < da[j].scope;  // rule 8
    // Two IPv4 addresses would always score 64, their first eight bytes being zero.
    if (!addrs[i].v4 && !addrs[j].v4) {  // rule 9, IPv6 only
      int ci = srcs[i]->v4 ? 0 : common_prefix_len(*srcs[i], addrs[i]);
      int cj = srcs[j]->v4 ? 0 : common_prefix_len(*srcs[j], addrs[j]);
      if (ci != cj) return ci > cj;
    }
    return false;  // rule 10: keep the order of collection
  };
  // Indices are sorted, not addresses, because prefer finds attributes and sources by original
  // position.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), prefer);
  std::vector<IP> sorted;
  sorted.reserve(n);
  for (auto i : order) sorted.push_back(addrs[i]);
  addrs = std::move(sorted);
}

}  // namespace peerexit::dns
