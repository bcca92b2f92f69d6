/*
 * Decides whether a host may be looked up and expands it into the absolute names to ask for.
 * is_domain_name checks the spelling in one pass; name_list applies the search suffixes and the
 * dot threshold, and drops .onion names both before and after a suffix is joined on.
 */
#include "dns/names.hpp"

#include <algorithm>

namespace peerexit::dns {
namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has_suffix_fold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  auto tail = s.substr(s.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    // Only `s` is folded, so `suffix` must be given in lower case.
    return (is_letter(a) ? (a | 0x20) : a) == b;
  });
}

// RFC 7686: .onion names must not leak to DNS.
bool avoid_dns(std::string_view name) {
  // Tested first because back() needs a character. "x.onion" and "X.ONION." both match below; a
  // bare "onion" does not, as the suffix includes the dot.
  if (name.empty()) return true;
  if (name.back() == '.') name.remove_suffix(1);
  return has_suffix_fold(name, ".onion");
}

}  // namespace

bool is_domain_name(std::string_view s) {
  if (s == ".") return true;
  const std::size_t l = s.size();
  if (l == 0 || l > 254 || (l == 254 && s.back() != '.')) return false;
  // Starting as if after a dot makes a leading "-" or "." fail.
  char last = '.';
  bool non_numeric = false;
  std::size_t part = 0;
  for (char c : s) {
    if (is_letter(c) || c == '_') {
      non_numeric = true;
      ++part;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      ++part;
    } else if (c == '.') {
      if (last == '.' || last == '-' || part > 63 || part == 0) return false;
      part = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || part > 63) return false;
  return non_numeric;
}

std::vector<std::string> name_list(std::string_view host, int ndots,
                                   const std::vector<std::string>& search) {
  const std::size_t l = host.size();
  const bool rooted = l > 0 && host.back() == '.';
  if (l > 254 || (l == 254 && !rooted) || avoid_dns(host)) return {};
  if (rooted) return {std::string(host)};
  // With ndots 1 and the suffix "corp.example.", "db" gives "db.corp.example." then "db.", while
  // "a.b" gives "a.b." first. A suffix must bring its own final dot, because build_query refuses a
  // name without one.
  const bool enough_dots = std::count(host.begin(), host.end(), '.') >= ndots;
  std::string name = std::string(host) + ".";
  std::vector<std::string> names;
  if (enough_dots && !avoid_dns(name)) names.push_back(name);
  for (const auto& suffix : search) {
    std::string fqdn = name + suffix;
    if (!avoid_dns(fqdn) && fqdn.size() <= 254) names.push_back(std::move(fqdn));
  }
  if (!enough_dots && !avoid_dns(name)) names.push_back(name);
  return names;
}

}  // namespace peerexit::dns
