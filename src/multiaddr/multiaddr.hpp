#pragma once
// Multiaddrs: self-describing network addresses ("/ip4/1.2.3.4/tcp/4001/p2p/Qm...").
// Text and binary forms are converted and validated the way go-multiaddr
// does it, down to the error texts, because servers are configured with
// addresses written for that parser and its messages reach our logs.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace peerexit::multiaddr {

// Protocol codes from the multiaddr protocol table.
enum Code : std::uint32_t {
  IP4 = 4,
  TCP = 6,
  DCCP = 33,
  IP6 = 41,
  IP6ZONE = 42,
  IPCIDR = 43,
  DNS = 53,
  DNS4 = 54,
  DNS6 = 55,
  DNSADDR = 56,
  SCTP = 132,
  UDP = 273,
  P2P_WEBRTC_DIRECT = 276,
  WEBRTC_DIRECT = 280,
  WEBRTC = 281,
  P2P_CIRCUIT = 290,
  UDT = 301,
  UTP = 302,
  UNIX = 400,
  P2P = 421,
  HTTPS = 443,
  ONION = 444,
  ONION3 = 445,
  GARLIC64 = 446,
  GARLIC32 = 447,
  TLS = 448,
  SNI = 449,
  NOISE = 454,
  QUIC = 460,
  QUIC_V1 = 461,
  WEBTRANSPORT = 465,
  CERTHASH = 466,
  WS = 477,
  WSS = 478,
  HTTP = 480,
  HTTP_PATH = 481,
  MEMORY = 777,
  PLAINTEXTV2 = 7367777,
};

// One protocol of the table. size: value size in bits, 0 for none,
// kVarSize for a length-prefixed value. path: the value is the rest of the
// address (unix).
struct Protocol {
  static constexpr int kVarSize = -1;
  std::uint32_t code;
  std::string_view name;
  int size;
  bool path;
};

// nullptr when unknown. "ipfs" is accepted as a name for p2p.
const Protocol* protocol_by_name(std::string_view name);
const Protocol* protocol_by_code(std::uint32_t code);

struct Component {
  std::uint32_t code = 0;
  std::string name;                  // canonical protocol name ("p2p", never "ipfs")
  std::vector<std::uint8_t> value;   // raw binary value, without length prefix

  // The value in text form ("1.2.3.4", "4001", "QmYy..."); "" when none.
  std::string value_text() const;
  // "/<name>" or "/<name>/<value>".
  std::string to_string() const;
  bool operator==(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty multiaddr

  // Errors carry go-multiaddr's texts, e.g.
  //   failed to parse multiaddr "x": must begin with /
  //   failed to parse multiaddr "/": empty multiaddr   (for "" and "/" too)
  //   failed to parse multiaddr "/foo": unknown protocol foo
  //   failed to parse multiaddr "/tcp": unexpected end of multiaddr
  //   failed to parse multiaddr "/tcp/x": invalid value "x" for protocol tcp: <detail>
  // The quoted text is the input with trailing slashes removed.
  static Result<Multiaddr> parse(std::string_view text);
  // Binary form: repeated <uvarint code><value> with minimal varints.
  static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);
  // Validates every component as from_bytes would.
  static Result<Multiaddr> from_components(std::vector<Component> components);

  const std::vector<Component>& components() const { return components_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // Canonical text ("/ipfs/" is printed as "/p2p/"); "" for the empty one.
  std::string to_string() const;
  bool empty() const { return components_.empty(); }

  // Value of the first component with this code, if any.
  std::optional<std::string> value_for(std::uint32_t code) const;
  bool has(std::uint32_t code) const;
  // This address followed by `other`.
  Multiaddr encapsulate(const Multiaddr& other) const;

  // Split off the trailing /p2p/ component: {transport part (may be empty),
  // peer id multihash bytes}; nullopt when the last component is not p2p.
  std::optional<std::pair<Multiaddr, std::vector<std::uint8_t>>> split_p2p() const;

  bool operator==(const Multiaddr& o) const { return bytes_ == o.bytes_; }
  std::strong_ordering operator<=>(const Multiaddr& o) const { return bytes_ <=> o.bytes_; }

 private:
  std::vector<Component> components_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace peerexit::multiaddr
