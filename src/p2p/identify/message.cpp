/*
 * Converts identify messages, deltas, signed envelopes and peer records to and from protobuf
 * bytes. The decoders skip unknown field numbers and reject malformed input with an error that
 * names the layer. Signed records are built in layers: make_signed_record encodes a record and
 * seals it, and open_signed_record undoes this in reverse, checking the signature before it looks
 * at the payload. Both directions build the signed bytes with the same helper, since any
 * difference there would make every signature fail.
 */
#include "p2p/identify/message.hpp"

#include "p2p/crypto/protowire.hpp"
#include "multiformats/varint.hpp"

namespace peerexit::p2p::identify {
namespace {

using protowire::WireType;

Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A length-delimited field: anything else under a known number is malformed.
Status want_len(const protowire::Field& f, const char* what) {
  if (f.type != WireType::len) return fail(std::string("identify: bad wire type for ") + what);
  return {};
}

// Each part carries its length, so bytes cannot shift from one part to the next and still give the
// same input. For a peer record this is 0x12 and the 18 bytes of the domain, 0x02 and the type 03
// 01, then the payload's length and the payload.
Bytes signed_bytes(std::string_view domain, std::span<const std::uint8_t> type,
                   std::span<const std::uint8_t> payload) {
  Bytes out;
  varint::append(out, domain.size());
  out.insert(out.end(), domain.begin(), domain.end());
  varint::append(out, type.size());
  out.insert(out.end(), type.begin(), type.end());
  varint::append(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

Bytes encode(const Message& m) {
  protowire::Writer w;
  if (m.public_key) w.bytes(1, *m.public_key);
  for (const auto& a : m.listen_addrs) w.bytes(2, a);
  for (const auto& p : m.protocols) w.string(3, p);
  if (m.observed_addr) w.bytes(4, *m.observed_addr);
  if (m.protocol_version) w.string(5, *m.protocol_version);
  if (m.agent_version) w.string(6, *m.agent_version);
  if (m.signed_peer_record) w.bytes(8, *m.signed_peer_record);
  return std::move(w).take();
}

// The lists are gathered locally and stored only after the whole input has parsed, while scalars
// are written as they come. On failure `into` therefore keeps its old lists but may hold new
// scalars. A scalar that occurs twice ends with its last value.
Status decode_into(std::span<const std::uint8_t> in, Message& into) {
  protowire::Reader r(in);
  std::vector<Bytes> addrs;
  std::vector<std::string> protos;
  bool saw_addrs = false, saw_protos = false;
  while (!r.done()) {
    auto f = r.next();
    if (!f) return fail(Error("identify: " + f.error().text()));
    const char* name = nullptr;
    switch (f->number) {
      case 1: name = "publicKey"; break;
      case 2: name = "listenAddrs"; break;
      case 3: name = "protocols"; break;
      case 4: name = "observedAddr"; break;
      case 5: name = "protocolVersion"; break;
      case 6: name = "agentVersion"; break;
      case 8: name = "signedPeerRecord"; break;
      default: continue;  // unknown fields are skipped
    }
    // Checked only for known numbers, so an unknown field may have another wire type without
    // failing the message.
    if (auto s = want_len(*f, name); !s) return s;
    switch (f->number) {
      case 1: into.public_key = to_bytes(f->bytes); break;
      case 2: saw_addrs = true; addrs.push_back(to_bytes(f->bytes)); break;
      case 3: saw_protos = true; protos.emplace_back(f->as_string()); break;
      case 4: into.observed_addr = to_bytes(f->bytes); break;
      case 5: into.protocol_version = std::string(f->as_string()); break;
      case 6: into.agent_version = std::string(f->as_string()); break;
      case 8: into.signed_peer_record = to_bytes(f->bytes); break;
    }
  }
  // An update without addresses keeps the earlier ones. If one message carried A and B and the
  // next carries only C, the result is C alone.
  if (saw_addrs) into.listen_addrs = std::move(addrs);
  if (saw_protos) into.protocols = std::move(protos);
  return {};
}

// Keeps the order within each list, but not how additions and removals were interleaved.
Result<Delta> decode_delta(std::span<const std::uint8_t> in) {
  Delta d;
  protowire::Reader r(in);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return fail(Error("identify delta: " + f.error().text()));
    if (f->number != 1 && f->number != 2) continue;
    if (f->type != WireType::len) return fail("identify delta: bad wire type");
    (f->number == 1 ? d.added : d.removed).emplace_back(f->as_string());
  }
  return d;
}

// The domain is signed but not written into the envelope, so open() must be given the same one or
// verification fails.
Result<Bytes> seal(const crypto::PrivateKey& key, std::string_view domain, std::span<const std::uint8_t> type,
                   std::span<const std::uint8_t> payload) {
  auto sig = key.sign(signed_bytes(domain, type, payload));
  if (!sig) return fail(sig.error());
  protowire::Writer w;
  w.bytes(1, key.public_key().marshal()).bytes(2, type).bytes(3, payload).bytes(5, *sig);
  return std::move(w).take();
}

// Fields are collected first and checked afterwards, because they may arrive in any order and the
// signature covers several of them. A repeated field keeps its last value.
Result<Envelope> open(std::span<const std::uint8_t> in, std::string_view domain) {
  std::optional<Bytes> key, type, payload, sig;
  protowire::Reader r(in);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return fail(Error("envelope: " + f.error().text()));
    std::optional<Bytes>* slot = nullptr;
    switch (f->number) {
      case 1: slot = &key; break;
      case 2: slot = &type; break;
      case 3: slot = &payload; break;
      case 5: slot = &sig; break;
      default: continue;
    }
    if (f->type != WireType::len) return fail("envelope: bad wire type");
    *slot = to_bytes(f->bytes);
  }
  if (!key || !sig) return fail("envelope: missing key or signature");
  auto pub = crypto::PublicKey::unmarshal(*key);
  if (!pub) return fail(Error("envelope: " + pub.error().text()));
  // A missing type or payload counts as empty, as proto3 writers leave out empty fields. The
  // signature is then checked over the empty value.
  Envelope e{*pub, type.value_or(Bytes{}), payload.value_or(Bytes{})};
  // The key comes from the envelope itself, so success proves only that its holder signed. Tying
  // that key to a peer is left to the caller, as open_signed_record does.
  if (!pub->verify(signed_bytes(domain, e.payload_type, e.payload), *sig)) {
    return fail("envelope: invalid signature or incorrect domain");
  }
  return e;
}

Bytes encode_record(const PeerRecord& r) {
  protowire::Writer w;
  w.bytes(1, r.peer.bytes()).varint(2, r.seq);
  // Each address is wrapped in a nested message of its own, as field 1 of a repeated field 3.
  for (const auto& a : r.addrs) {
    protowire::Writer info;
    info.bytes(1, a);
    w.message(3, info);
  }
  return std::move(w).take();
}

// A record without a sequence number decodes with seq 0, but one without a peer id is refused.
Result<PeerRecord> decode_record(std::span<const std::uint8_t> in) {
  PeerRecord rec;
  protowire::Reader r(in);
  while (!r.done()) {
    auto f = r.next();
    if (!f) return fail(Error("peer record: " + f.error().text()));
    if (f->number == 2) {
      if (f->type != WireType::varint) return fail("peer record: bad wire type");
      rec.seq = f->value;
      continue;
    }
    if (f->number != 1 && f->number != 3) continue;
    if (f->type != WireType::len) return fail("peer record: bad wire type");
    if (f->number == 1) {
      auto id = PeerId::from_bytes(f->bytes);
      if (!id) return fail(Error("peer record: " + id.error().text()));
      rec.peer = *id;
      continue;
    }
    protowire::Reader ar(f->bytes);
    while (!ar.done()) {
      auto af = ar.next();
      if (!af) return fail(Error("peer record: " + af.error().text()));
      // Inside the nested message a field 1 of another wire type is skipped, not refused as at the
      // outer level. Several addresses in one nested message are all taken.
      if (af->number == 1 && af->type == WireType::len) rec.addrs.push_back(to_bytes(af->bytes));
    }
  }
  if (rec.peer.empty()) return fail("peer record: no peer id");
  return rec;
}

Result<Bytes> make_signed_record(const crypto::PrivateKey& key, std::uint64_t seq, std::vector<Bytes> addrs) {
  // The peer id is derived from the signing key, which is what the signer check in
  // open_signed_record relies on.
  PeerRecord rec{PeerId::from_public_key(key.public_key()), seq, std::move(addrs)};
  return seal(key, kPeerRecordDomain, kPeerRecordType, encode_record(rec));
}

Result<PeerRecord> open_signed_record(std::span<const std::uint8_t> in) {
  auto env = open(in, kPeerRecordDomain);
  if (!env) return fail(env.error());
  if (env->payload_type != kPeerRecordType) return fail("envelope: unexpected payload type");
  auto rec = decode_record(env->payload);
  if (!rec) return rec;
  // Without this comparison, anyone could sign with their own key a record that names another
  // peer.
  if (!rec->peer.matches(env->key)) return fail("peer record: signer is not the record's peer");
  return rec;
}

}  // namespace peerexit::p2p::identify
