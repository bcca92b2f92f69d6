#pragma once
// The identify message, the signed envelope and the peer record: plain
// protobuf codecs with no I/O (fuzzed on their own).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::identify {

using Bytes = std::vector<std::uint8_t>;

// Identify (proto2). Absent optional fields stay nullopt; a message read
// later fills in what it carries (push and delta updates are partial).
struct Message {
  std::optional<Bytes> public_key;  // PublicKey protobuf
  std::vector<Bytes> listen_addrs;  // binary multiaddrs
  std::vector<std::string> protocols;
  std::optional<Bytes> observed_addr;
  std::optional<std::string> protocol_version;
  std::optional<std::string> agent_version;
  std::optional<Bytes> signed_peer_record;  // an Envelope
};

Bytes encode(const Message& m);
// Merges the fields of `in` into `into`: scalars replace, repeated fields
// replace as a whole when the update carries any.
Status decode_into(std::span<const std::uint8_t> in, Message& into);

// Identify delta (field 7 of the push message in older peers, and the
// "/p2p/id/delta/1.0.0" protocol): protocols added and removed.
struct Delta {
  std::vector<std::string> added;
  std::vector<std::string> removed;
};
Result<Delta> decode_delta(std::span<const std::uint8_t> in);

// Signed envelope (proto3), signed over
//   uvarint(len domain) domain uvarint(len type) type uvarint(len payload) payload
inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline const Bytes kPeerRecordType = {0x03, 0x01};

struct Envelope {
  crypto::PublicKey key;
  Bytes payload_type;
  Bytes payload;
};
Result<Bytes> seal(const crypto::PrivateKey& key, std::string_view domain, std::span<const std::uint8_t> type,
                   std::span<const std::uint8_t> payload);
// Checks the signature for `domain`.
Result<Envelope> open(std::span<const std::uint8_t> in, std::string_view domain);

struct PeerRecord {
  PeerId peer;
  std::uint64_t seq = 0;
  std::vector<Bytes> addrs;  // binary multiaddrs
};
Bytes encode_record(const PeerRecord& r);
Result<PeerRecord> decode_record(std::span<const std::uint8_t> in);

// A sealed peer record; `seq` is a nanosecond timestamp in practice.
Result<Bytes> make_signed_record(const crypto::PrivateKey& key, std::uint64_t seq, std::vector<Bytes> addrs);
// Opens an envelope, checks its type and that the record's peer is the
// envelope's signer.
Result<PeerRecord> open_signed_record(std::span<const std::uint8_t> in);

}  // namespace peerexit::p2p::identify
