#pragma once
// Text helpers that reproduce the exact behaviour of the Go functions the
// multiaddr parser's error texts and accepted inputs come from: IP address
// syntax (net.ParseIP) and strconv.ParseUint.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace peerexit::multiaddr::text {

// IPv4 dotted decimal (no leading zeros) or IPv6 (with embedded IPv4, no
// zone). IPv4 results are IPv4-mapped IPv6 addresses.
std::optional<std::array<std::uint8_t, 16>> parse_ip(std::string_view s);
bool is_v4_mapped(std::span<const std::uint8_t, 16> ip);
std::string format_ip4(std::span<const std::uint8_t, 4> ip);
// RFC 5952 form; IPv4-mapped addresses print as "::ffff:a.b.c.d".
std::string format_ip6(std::span<const std::uint8_t, 16> ip);

// Decimal only; the error text is strconv's, e.g.
//   strconv.ParseUint: parsing "x": invalid syntax
Result<std::uint64_t> parse_uint(std::string_view s, unsigned bits);

}  // namespace peerexit::multiaddr::text
