#include "cmd/addresses.hpp"

namespace peerexit::cmd {

Result<std::vector<multiaddr::Multiaddr>> parseAddresses(std::string_view server,
                                                         std::string_view protocol) {
  std::vector<multiaddr::Multiaddr> out;
  for (;;) {
    const auto comma = server.find(',');
    const std::string_view piece = server.substr(0, comma);
    // The filter is a plain substring test: "tcp" inside a peer ID counts.
    if (protocol.empty() || piece.find(protocol) != std::string_view::npos) {
      auto addr = multiaddr::Multiaddr::parse(piece);
      if (!addr) return fail(std::move(addr.error()));
      out.push_back(std::move(*addr));
    }
    if (comma == std::string_view::npos) break;
    server.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace peerexit::cmd
