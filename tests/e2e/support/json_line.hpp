#pragma once
// Just enough JSON for the flat one-line objects the agent logs and the
// test network prints: look up a top-level member, decode strings.
#include <optional>
#include <string>
#include <string_view>

namespace peerexit::e2e {

// The top-level member `key` as JSON text ("\"abc\"", "true", "12"; "[...]"
// and "{...}" for containers), or nullopt when the line is not a JSON
// object or has no such member.
std::optional<std::string> json_raw(std::string_view object, std::string_view key);

// The member's value as a decoded string (escapes resolved, \uXXXX as
// UTF-8); nullopt when it is missing or not a string.
std::optional<std::string> json_string(std::string_view object, std::string_view key);

// Encodes `s` as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);

}  // namespace peerexit::e2e
