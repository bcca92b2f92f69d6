/*
 * Turns hex and plain text into byte vectors for the key tests; the hex must be well formed, as
 * failure isn't handled.
 */
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "multiformats/multibase.hpp"

namespace peerexit::crypto::testing {
using multiformats::hex_decode;
using multiformats::hex_encode;

inline std::vector<std::uint8_t> unhex(std::string_view s) { return hex_decode(s).value(); }
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace peerexit::crypto::testing
