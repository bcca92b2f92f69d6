#include "cmd/addresses.hpp"

#include <string>

namespace peerexit::cmd {

Result<std::vector<multiaddr::Multiaddr>> parseAddresses(std::string_view server,
                                                         std::string_view protocol) {
  std::vector<multiaddr::Multiaddr> out;
  std::string dropped;
  for (;;) {
    const auto comma = server.find(',');
    const std::string_view piece = server.substr(0, comma);
    // The filter is a plain substring test: "tcp" inside a peer ID counts.
    if (protocol.empty() || piece.find(protocol) != std::string_view::npos) {
      auto addr = multiaddr::Multiaddr::parse(piece);
      if (!addr) return fail(std::move(addr.error()));
      out.push_back(std::move(*addr));
    } else {
      dropped += (dropped.empty() ? "\"" : ", \"") + std::string(piece) + "\"";
    }
    if (comma == std::string_view::npos) break;
    server.remove_prefix(comma + 1);
  }
  // An agent with no server to dial could only fail for ever: say so now,
  // and name what the filter took away.
  if (out.empty()) {
    return fail("-protocol \"" + std::string(protocol) + "\" keeps none of the -server addresses; dropped: " +
                dropped);
  }
  return out;
}

}  // namespace peerexit::cmd
