#pragma once
// Host names as they go out on the wire: the ASCII (Punycode) form of
// internationalized names, and the Host line's clean-up.
#include <optional>
#include <string>
#include <string_view>

namespace peerexit::client {

// The ASCII form of a host name: unchanged when already ASCII, else its
// IDNA form by UTS #46 (non-transitional): "BÜCHER.de" becomes
// "xn--bcher-kva.de", full-width letters fold to ASCII. Empty when the name
// has no such form (not UTF-8, or a label IDNA does not allow).
std::optional<std::string> idna_ascii(std::string_view host);

// The request's host for the Host line: cut at its first space or "/", in
// ASCII form (left as it is when that fails), any IPv6 zone removed.
std::string host_line(std::string_view host);

// host:port joined, IPv6 literals in brackets.
std::string join_host_port(std::string_view host, std::string_view port);

// Strict host:port split; false when there is no port.
bool split_host_port(std::string_view in, std::string& host, std::string& port);

}  // namespace peerexit::client
