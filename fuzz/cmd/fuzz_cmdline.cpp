// The command-line reader on arbitrary arguments (the input split at NUL
// bytes): it must not crash, and its outcome must be one of the three
// shapes the agent knows how to act on.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.hpp"
#include "util/go_quote.hpp"

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace peerexit::cmd;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"peerexit"};
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = input.find('\0', start);
    args.push_back(input.substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }

  const std::string usage = usage_listing("peerexit");
  const ParseResult r = parse_command_line(args);
  if (!r.exit_status) {
    if (!r.output.empty() || r.rest.size() >= args.size()) std::abort();
  } else if (*r.exit_status == 0) {
    if (r.output != usage) std::abort();
  } else if (*r.exit_status == 2) {
    // One message line, then the listing.
    if (!ends_with(r.output, usage)) std::abort();
    const std::string_view message(r.output.data(), r.output.size() - usage.size());
    if (message.empty() || message.back() != '\n') std::abort();
  } else {
    std::abort();
  }

  // Quoted values never carry raw control bytes into the message line.
  for (const auto& a : args) {
    for (char c : peerexit::go_quote(a)) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) std::abort();
    }
    // An integer that reads back must read back from its decimal form too.
    if (auto v = parse_int_literal(a)) {
      auto again = parse_int_literal(std::to_string(*v));
      if (!again || *again != *v) std::abort();
    }
  }
  return 0;
}
