#pragma once
// Which names the lookup accepts and which absolute names it asks the
// server for, in order.
#include <string>
#include <string_view>
#include <vector>

namespace peerexit::dns {

// "." alone, or 1 to 253 bytes (254 with a final "."), labels of 1 to 63
// letters, digits, "-" and "_" that neither begin nor end with "-", and at
// least one character that is not a digit or a dot.
bool is_domain_name(std::string_view s);

// The absolute names to query for `host`: a name ending in "." is its own
// only candidate; otherwise the name itself goes first when it has at least
// `ndots` dots, then the name joined with each suffix of `search` (suffixes
// that make it longer than 254 bytes are left out), then the name itself
// when it went not first. ".onion" names are never sent to DNS.
std::vector<std::string> name_list(std::string_view host, int ndots,
                                   const std::vector<std::string>& search);

}  // namespace peerexit::dns
