/*
 * Turns the text of the resolver configuration and of the hosts file into a ResolvConf and a
 * HostsTable, and looks names up in the latter. Both parsers go through the text line by line,
 * split each line into fields and pass over what they cannot read, so neither has a failure
 * result. Host names get the same lower-case, dot-ended form when stored and when looked up, which
 * is what makes the two meet.
 */
#include "dns/conf.hpp"

#include <algorithm>

#include "dns/address.hpp"

namespace peerexit::dns {
namespace {

// The cap is tested after every digit, so n is below 16777215 before each step and n * 10 + 9
// stays under 168 million, well inside a 32-bit int.
constexpr int kBig = 0xFFFFFF;  // numbers stop growing here
constexpr std::size_t kMaxServers = 3;

// The views point into `line`; whoever keeps a field beyond the life of the text must copy it.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    // Trailing blanks leave start at the end of the line, and the test keeps an empty field from
    // being added for them.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a newline nl is npos and substr gives the whole rest, so an unterminated last line
    // is still delivered.
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Leading decimal digits; anything unreadable counts as 0.
int leading_number(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n >= kBig) return kBig;
  }
  return n;
}

std::string rooted(std::string_view s) {
  std::string out(s);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> default_search(std::string_view hostname) {
  auto dot = hostname.find('.');
  // "box.example.org" gives "example.org."; "box" and "box." have nothing after the first dot and
  // give no list.
  if (dot == std::string_view::npos || dot + 1 >= hostname.size()) return {};
  return {rooted(hostname.substr(dot + 1))};
}

}  // namespace

ResolvConf default_resolv_conf(std::string_view hostname) {
  ResolvConf c;
  c.servers = {"127.0.0.1:53", "[::1]:53"};
  c.search = default_search(hostname);
  return c;
}

ResolvConf parse_resolv_conf(std::string_view text, std::string_view hostname) {
  ResolvConf c;
  for_each_line(text, [&](std::string_view line) {
    if (!line.empty() && (line[0] == ';' || line[0] == '#')) return;
    auto f = fields(line);
    if (f.empty()) return;
    if (f[0] == "nameserver") {
      // Unreadable addresses and those after the third accepted one are dropped. The text is kept
      // as written: "::1" becomes "[::1]:53".
      if (f.size() > 1 && c.servers.size() < kMaxServers && parse_ip(f[1])) {
        std::string host(f[1]);
        c.servers.push_back(host.find(':') != std::string::npos ? "[" + host + "]:53"
                                                                : host + ":53");
      }
    } else if (f[0] == "domain") {
      // Shares its list with "search", so the later line of the two kinds wins.
      if (f.size() > 1) c.search = {rooted(f[1])};
    } else if (f[0] == "search") {
      c.search.clear();
      for (std::size_t i = 1; i < f.size(); ++i) {
        auto name = rooted(f[i]);
        if (name != ".") c.search.push_back(std::move(name));
      }
    } else if (f[0] == "options") {
      for (std::size_t i = 1; i < f.size(); ++i) {
        auto s = f[i];
        if (s.starts_with("ndots:")) {
          // "ndots:99" gives 15, and "ndots:x" gives 0 because it has no leading digits.
          c.ndots = std::clamp(leading_number(s.substr(6)), 0, 15);
        } else if (s.starts_with("timeout:")) {
          // "timeout:0" and unreadable numbers both end up as 1 second.
          c.timeout = std::chrono::seconds(std::max(leading_number(s.substr(8)), 1));
        } else if (s.starts_with("attempts:")) {
          c.attempts = std::max(leading_number(s.substr(9)), 1);
        } else if (s == "rotate") {
          c.rotate = true;
        } else if (s == "single-request" || s == "single-request-reopen") {
          c.single_request = true;
        } else if (s == "use-vc" || s == "usevc" || s == "tcp") {
          c.use_tcp = true;
        }
      }
    }
  });
  if (c.servers.empty()) c.servers = default_resolv_conf(hostname).servers;
  // Also reached after a "search" line without usable names, since that line clears the list.
  if (c.search.empty()) c.search = default_search(hostname);
  return c;
}

HostsTable parse_hosts(std::string_view text) {
  HostsTable t;
  for_each_line(text, [&](std::string_view line) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto f = fields(line);
    if (f.size() < 2) return;
    std::string zone;
    auto ip = parse_ip(f[0], &zone);
    if (!ip) return;
    std::string addr = to_string(*ip);
    // An IPv4-mapped address prints as IPv4, where a zone has no place.
    if (!zone.empty() && !ip->v4) addr += "%" + zone;
    // The first name and its aliases are treated alike; a name on several lines collects their
    // addresses in file order, repeats included.
    for (std::size_t i = 1; i < f.size(); ++i) t.by_name[rooted(lower(f[i]))].push_back(addr);
  });
  return t;
}

std::vector<std::string> lookup_hosts(const HostsTable& t, std::string_view host) {
  if (t.by_name.empty() || host.empty()) return {};
  auto it = t.by_name.find(rooted(lower(host)));
  if (it == t.by_name.end()) return {};
  return it->second;
}

}  // namespace peerexit::dns
