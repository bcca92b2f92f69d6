#pragma once
// Protocol values of a multiaddr: text <-> bytes for each kind of value, and
// the checks both directions share. Error texts follow go-multiaddr's.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace peerexit::multiaddr::values {

using Bytes = std::vector<std::uint8_t>;

// How a protocol's value is written and checked.
enum class Kind {
  none, ip4, ip6, ip6zone, ipcidr, port, dns, p2p, unix_path, certhash, onion, onion3, garlic64, garlic32,
  http_path, memory
};

// Checks a value in binary form (from the wire or after parsing).
Status validate(Kind kind, std::span<const std::uint8_t> b);
// Text form to binary form, checked.
Result<Bytes> to_bytes(Kind kind, std::string_view s);
// Binary form (already checked) to text form.
std::string to_text(Kind kind, std::span<const std::uint8_t> b);

}  // namespace peerexit::multiaddr::values
