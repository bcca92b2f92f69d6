#pragma once
// /dnsaddr/<name> addresses: the TXT records of _dnsaddr.<name> hold
// "dnsaddr=<multiaddr>" entries, which may name further dnsaddr domains.
// The TXT lookup blocks, so it runs on a thread of its own.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::p2p {

// Blocking: the TXT strings of `name` (each record's character strings
// joined), or an error.
using TxtLookup = std::function<Result<std::vector<std::string>>(const std::string& name)>;

// The system resolver (res_nquery with /etc/resolv.conf).
Result<std::vector<std::string>> system_txt_lookup(const std::string& name);

// Expands one /dnsaddr/<name>[/...] address into the addresses it stands
// for, keeping those without a /p2p/ part or whose /p2p/ part is `peer`
// (returned without it). Nested dnsaddr names are followed a few levels.
awaitable<Result<std::vector<multiaddr::Multiaddr>>> resolve_dnsaddr(const Context& ctx, asio::thread_pool& pool,
                                                                     TxtLookup lookup, multiaddr::Multiaddr addr,
                                                                     PeerId peer);

}  // namespace peerexit::p2p
