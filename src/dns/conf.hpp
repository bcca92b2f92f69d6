#pragma once
// The two system files the lookup follows: the resolver configuration and
// the hosts file. Parsing only; when to read them again is the resolver's.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace peerexit::dns {

struct ResolvConf {
  // Entries as "ip:port" ("[v6%zone]:53"). Queries never go to them: they
  // set how many tries a query gets and are named in error texts.
  std::vector<std::string> servers;
  std::vector<std::string> search;  // absolute suffixes
  int ndots = 1;
  std::chrono::seconds timeout{5};  // one try
  int attempts = 2;
  bool rotate = false;
  bool single_request = false;
  bool use_tcp = false;
};

// `hostname` supplies the search list when the file gives none (the part
// after its first dot).
ResolvConf parse_resolv_conf(std::string_view text, std::string_view hostname);
// What is in force when the file cannot be read.
ResolvConf default_resolv_conf(std::string_view hostname);

struct HostsTable {
  // Lower-case absolute name -> address texts in file order.
  std::unordered_map<std::string, std::vector<std::string>> by_name;
};

HostsTable parse_hosts(std::string_view text);
// Case-insensitive, with or without the final dot.
std::vector<std::string> lookup_hosts(const HostsTable& t, std::string_view host);

}  // namespace peerexit::dns
