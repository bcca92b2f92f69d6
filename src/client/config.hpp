#pragma once
// The client's settings. Filled by the options inside NewClient and never
// changed afterwards, so every task reads it without a lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialer/dialer.hpp"
#include "limits/household.hpp"
#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"

namespace peerexit::client {

// One server: its peer ID and its transport addresses (without "/p2p/").
struct AddrInfo {
  p2p::PeerId ID;
  std::vector<multiaddr::Multiaddr> Addrs;
};

struct Config {
  std::optional<crypto::PrivateKey> PrivKey;
  std::vector<multiaddr::Multiaddr> Addresses;
  std::vector<client::AddrInfo> AddrInfo;  // made by NewClient from Addresses
  std::string APIKey;
  std::string Useragent;
  // Names of the address-family fields, taken out of every proxied
  // request before it is dialled.
  std::string IPv4Header;
  std::string IPv6Header;
  std::shared_ptr<dialer::Dialer> Dialer;
  std::int64_t CopyBuffer = 0;
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds DialTimeout{0};  // kept; the dialer holds its own copy
  std::chrono::nanoseconds CopyTimeout{0};
  std::chrono::nanoseconds ReadinessTicker{0};
  // Limits of the proxy path that no option sets (zero or negative: none).
  // The request head must arrive within RequestHeadTimeout of the stream's
  // opening; a plain request's target must begin its answer within
  // ResponseHeadTimeout of the request's end.
  std::chrono::nanoseconds RequestHeadTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ResponseHeadTimeout = std::chrono::seconds(60);
  // The household limits; the relaying of both proxy paths goes through
  // it (no limits: it only counts).
  std::shared_ptr<limits::Household> Limits = limits::Household::none();
  // Limit of one authorization exchange; no option sets it.
  std::chrono::nanoseconds AuthTimeout{std::chrono::seconds(10)};
};

}  // namespace peerexit::client
