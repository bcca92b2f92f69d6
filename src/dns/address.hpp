#pragma once
// IP addresses as the lookup hands them out: parsing literals, the text
// form, and destination address selection (RFC 6724) given the source
// address the machine would use towards each one. No Asio: the source
// lookup that needs a socket lives with the resolver.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peerexit::dns {

struct IP {
  // IPv4 addresses, and IPv4-mapped IPv6 ones, are kept as ::ffff:a.b.c.d
  // with v4 set: they sort, connect and print alike.
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;

  static IP from4(const std::array<std::uint8_t, 4>& a);
  static IP from16(const std::array<std::uint8_t, 16>& a);
  friend bool operator==(const IP&, const IP&) = default;
};

// Dotted decimal (four parts, no leading zeros) or IPv6 text, the latter
// optionally followed by "%" and a non-empty zone, returned in `zone`.
std::optional<IP> parse_ip(std::string_view s, std::string* zone = nullptr);

// Dotted decimal for IPv4 (and IPv4-mapped), RFC 5952 for IPv6: lower case,
// leading zeros dropped, the longest run of two or more zero groups (the
// first of equal runs) shortened to "::".
std::string to_string(const IP& ip);

// Sorts `addrs` stably by RFC 6724 rules 1, 2, 5, 6, 8, 9 (IPv6 pairs only)
// and 10, using the default policy table. srcs[i] is the source address
// towards addrs[i], empty when there is no route.
void sort_by_rfc6724(std::vector<IP>& addrs, const std::vector<std::optional<IP>>& srcs);

}  // namespace peerexit::dns
