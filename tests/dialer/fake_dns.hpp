#pragma once
// A lookup with fixed answers per name that records the names asked.
#include <map>
#include <string>
#include <vector>

#include "dns/dns.hpp"

namespace peerexit::testing {

class FakeDNS final : public dns::DNS {
 public:
  std::map<std::string, std::vector<std::string>> answers;
  std::vector<std::string> asked;
  awaitable<Result<dns::Addresses>> Lookup(const Context&, std::string host) override {
    asked.push_back(host);
    auto it = answers.find(host);
    if (it == answers.end()) co_return fail("lookup " + host + ": no such host");
    co_return dns::Addresses{it->second, host};
  }
};

}  // namespace peerexit::testing
