#pragma once
// The lookup through which the target dialer resolves names.
#include <string>
#include <vector>

#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::dns {

struct Addresses {
  std::vector<std::string> addrs;  // address texts, never empty on success
  std::string name;                // the host as it was given
};

class DNS {
 public:
  virtual ~DNS() = default;
  // Bounded as a whole by ctx; any number may run at once.
  virtual awaitable<Result<Addresses>> Lookup(const Context& ctx, std::string host) = 0;
};

}  // namespace peerexit::dns
