/*
 * Converts multiaddrs between text, bytes and a list of components, driven by one table of
 * protocols. A Multiaddr keeps its components and their encoding side by side, so code that builds
 * one must fill both in the same order. parse() turns each textual value into bytes, from_bytes()
 * splits and validates an encoding, and from_components() encodes its list and passes it to
 * from_bytes() for the same checks. Text is produced from the components on demand.
 */
#include "multiaddr/multiaddr.hpp"

#include <algorithm>
#include <array>

#include "multiaddr/values.hpp"
#include "multiformats/varint.hpp"
#include "util/go_quote.hpp"

namespace peerexit::multiaddr {
namespace {

using values::Bytes;
using values::Kind;

// The protocol's public description, plus the kind that selects how its value is converted and
// validated.
struct Entry {
  Protocol proto;
  Kind kind;
};

constexpr int V = Protocol::kVarSize;

// Sizes are in bits: 32 for ip4 is 4 bytes, 296 for onion3 is 37. Zero means no value follows, and
// V means the encoding carries a length before the value. The last flag marks a path, which takes
// the rest of the text.
constexpr std::array kTable{
    Entry{{IP4, "ip4", 32, false}, Kind::ip4},
    Entry{{TCP, "tcp", 16, false}, Kind::port},
    Entry{{DNS, "dns", V, false}, Kind::dns},
    Entry{{DNS4, "dns4", V, false}, Kind::dns},
    Entry{{DNS6, "dns6", V, false}, Kind::dns},
    Entry{{DNSADDR, "dnsaddr", V, false}, Kind::dns},
    Entry{{UDP, "udp", 16, false}, Kind::port},
    Entry{{DCCP, "dccp", 16, false}, Kind::port},
    Entry{{IP6, "ip6", 128, false}, Kind::ip6},
    Entry{{IP6ZONE, "ip6zone", V, false}, Kind::ip6zone},
    Entry{{IPCIDR, "ipcidr", 8, false}, Kind::ipcidr},
    Entry{{SCTP, "sctp", 16, false}, Kind::port},
    Entry{{P2P_CIRCUIT, "p2p-circuit", 0, false}, Kind::none},
    Entry{{ONION, "onion", 96, false}, Kind::onion},
    Entry{{ONION3, "onion3", 296, false}, Kind::onion3},
    Entry{{GARLIC64, "garlic64", V, false}, Kind::garlic64},
    Entry{{GARLIC32, "garlic32", V, false}, Kind::garlic32},
    Entry{{UTP, "utp", 0, false}, Kind::none},
    Entry{{UDT, "udt", 0, false}, Kind::none},
    Entry{{QUIC, "quic", 0, false}, Kind::none},
    Entry{{QUIC_V1, "quic-v1", 0, false}, Kind::none},
    Entry{{WEBTRANSPORT, "webtransport", 0, false}, Kind::none},
    Entry{{CERTHASH, "certhash", V, false}, Kind::certhash},
    Entry{{HTTP, "http", 0, false}, Kind::none},
    Entry{{HTTP_PATH, "http-path", V, false}, Kind::http_path},
    Entry{{HTTPS, "https", 0, false}, Kind::none},
    Entry{{P2P, "p2p", V, false}, Kind::p2p},
    Entry{{UNIX, "unix", V, true}, Kind::unix_path},
    Entry{{P2P_WEBRTC_DIRECT, "p2p-webrtc-direct", 0, false}, Kind::none},
    Entry{{TLS, "tls", 0, false}, Kind::none},
    Entry{{SNI, "sni", V, false}, Kind::dns},
    Entry{{NOISE, "noise", 0, false}, Kind::none},
    Entry{{WS, "ws", 0, false}, Kind::none},
    Entry{{WSS, "wss", 0, false}, Kind::none},
    Entry{{PLAINTEXTV2, "plaintextv2", 0, false}, Kind::none},
    Entry{{WEBRTC_DIRECT, "webrtc-direct", 0, false}, Kind::none},
    Entry{{WEBRTC, "webrtc", 0, false}, Kind::none},
    Entry{{MEMORY, "memory", 64, false}, Kind::memory},
};

const Entry* entry_by_code(std::uint32_t code) {
  for (const auto& e : kTable) {
    if (e.proto.code == code) return &e;
  }
  return nullptr;
}

// The entry found for "ipfs" is the p2p one, so an address parsed with the old name prints with
// "p2p".
const Entry* entry_by_name(std::string_view name) {
  if (name == "ipfs") name = "p2p";  // the old name, still accepted
  for (const auto& e : kTable) {
    if (e.proto.name == name) return &e;
  }
  return nullptr;
}

Component make_component(const Entry& e, Bytes value) {
  return Component{e.proto.code, std::string(e.proto.name), std::move(value)};
}

// Writes the code, then a length for variable sizes only, then the value: a 3-byte dns value is
// stored as code, 3, bytes, a tcp port as code and two bytes. A fixed-size value must match the
// table, as no length tells a reader where it ends.
void append_component(Bytes& out, const Entry& e, std::span<const std::uint8_t> value) {
  varint::append(out, e.proto.code);
  if (e.proto.size == Protocol::kVarSize) varint::append(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

}  // namespace

// The pointer refers to the static table: it stays valid and is not the caller's to free. Null
// means an unknown protocol.
const Protocol* protocol_by_name(std::string_view name) {
  const Entry* e = entry_by_name(name);
  return e ? &e->proto : nullptr;
}

const Protocol* protocol_by_code(std::uint32_t code) {
  const Entry* e = entry_by_code(code);
  return e ? &e->proto : nullptr;
}

std::string Component::value_text() const {
  const Entry* e = entry_by_code(code);
  return e ? to_text(e->kind, value) : std::string();
}

std::string Component::to_string() const {
  std::string out = "/" + name;
  const Entry* e = entry_by_code(code);
  if (e && e->proto.size != 0) {
    // A path value carries its own leading slash.
    if (!e->proto.path) out += '/';
    out += value_text();
  }
  return out;
}

Result<Multiaddr> Multiaddr::parse(std::string_view input) {
  // Trailing slashes are dropped first, so "/tcp/80/" equals "/tcp/80", and "/" alone is reported
  // as empty.
  std::string_view s = input;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  auto error = [&](const std::string& what) {
    return fail("failed to parse multiaddr " + go_quote(s) + ": " + what);
  };

  if (!s.empty() && s.front() != '/') return error("must begin with /");
  if (s.empty()) return error("empty multiaddr");

  Multiaddr m;
  std::string_view rest = s.substr(1);  // after the leading "/"
  // Cuts the text up to the next slash and consumes that slash; without one it takes everything
  // and leaves `rest` empty.
  auto next_part = [&rest]() {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    return part;
  };
  bool more = true;  // whether `rest` still holds parts (it may hold one empty part)
  while (more) {
    // Must be checked before next_part() consumes the slash it looks for.
    const bool last = rest.find('/') == std::string_view::npos;
    const std::string_view name = next_part();
    more = !last;
    // An empty part is looked up like any name, so a doubled slash where a name belongs fails as
    // an unknown protocol.
    const Entry* e = entry_by_name(name);
    if (!e) return error("unknown protocol " + std::string(name));
    if (e->proto.size == 0) {
      m.components_.push_back(make_component(*e, {}));
      append_component(m.bytes_, *e, {});
      continue;
    }
    if (!more) return error("unexpected end of multiaddr");
    std::string_view value;
    // Stepping back one byte is valid because `more` guarantees that next_part() just consumed a
    // slash there: for "/unix/a/b", `rest` is "a/b" and the value "/a/b".
    if (e->proto.path) {
      // A path protocol takes the rest of the address, slashes and all.
      value = std::string_view(rest.data() - 1, rest.size() + 1);
      rest = {};
      more = false;
    } else {
      const bool value_last = rest.find('/') == std::string_view::npos;
      value = next_part();
      more = !value_last;
    }
    auto b = to_bytes(e->kind, value);
    if (!b) {
      return error("invalid value " + go_quote(value) + " for protocol " + std::string(e->proto.name) +
                   ": " + b.error().text());
    }
    // Encoded before the value is moved into its component, which would leave nothing to append.
    append_component(m.bytes_, *e, *b);
    m.components_.push_back(make_component(*e, std::move(*b)));
  }
  return m;
}

// Each round takes a code, a length if the size is variable, and the value. One bad component
// fails the whole address.
Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return fail("empty multiaddr");
  Multiaddr m;
  std::span<const std::uint8_t> rest = bytes;
  while (!rest.empty()) {
    varint::DecodeError why{};
    const auto code = varint::decode_multiformat(rest, &why);
    if (!code) return fail(std::string(varint::multiformat_error_text(why)));
    rest = rest.subspan(code->length);
    // The range check comes before the cast: a code of 2^32 plus a known one would otherwise be
    // narrowed to the known protocol.
    const Entry* e = code->value <= UINT32_MAX ? entry_by_code(static_cast<std::uint32_t>(code->value)) : nullptr;
    if (!e) return fail("no protocol with code " + std::to_string(code->value));
    std::size_t size = 0;
    if (e->proto.size == Protocol::kVarSize) {
      const auto len = varint::decode_multiformat(rest, &why);
      if (!len) return fail(std::string(varint::multiformat_error_text(why)));
      rest = rest.subspan(len->length);
      // Compared at full width before the cast, and before first(), which requires a count within
      // the span.
      if (len->value > rest.size()) return fail("invalid value for size " + std::to_string(rest.size()));
      size = static_cast<std::size_t>(len->value);
    } else {
      // Bits to bytes: 128 for ip6 gives 16, and 0 gives an empty value.
      size = static_cast<std::size_t>(e->proto.size / 8);
      if (size > rest.size()) return fail("invalid value for size " + std::to_string(rest.size()));
    }
    const auto value = rest.first(size);
    rest = rest.subspan(size);
    if (auto v = validate(e->kind, value); !v) return fail(v.error());
    m.components_.push_back(make_component(*e, Bytes(value.begin(), value.end())));
  }
  m.bytes_.assign(bytes.begin(), bytes.end());
  return m;
}

// Only codes and values are used; names come from the table again when from_bytes() decodes the
// result.
Result<Multiaddr> Multiaddr::from_components(std::vector<Component> components) {
  Bytes bytes;
  for (const auto& c : components) {
    const Entry* e = entry_by_code(c.code);
    if (!e) return fail("no protocol with code " + std::to_string(c.code));
    append_component(bytes, *e, c.value);
  }
  // No components make an empty address here, whereas from_bytes() would reject empty input.
  if (bytes.empty()) return Multiaddr();
  return from_bytes(bytes);
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) out += c.to_string();
  return out;
}

// The first component with the code wins when it occurs more than once.
std::optional<std::string> Multiaddr::value_for(std::uint32_t code) const {
  for (const auto& c : components_) {
    if (c.code == code) return c.value_text();
  }
  return std::nullopt;
}

bool Multiaddr::has(std::uint32_t code) const {
  return std::any_of(components_.begin(), components_.end(), [code](const Component& c) { return c.code == code; });
}

// Encodings have no outer header or total length, so joining the bytes matches joining the
// components.
Multiaddr Multiaddr::encapsulate(const Multiaddr& other) const {
  Multiaddr m = *this;
  m.components_.insert(m.components_.end(), other.components_.begin(), other.components_.end());
  m.bytes_.insert(m.bytes_.end(), other.bytes_.begin(), other.bytes_.end());
  return m;
}

std::optional<std::pair<Multiaddr, std::vector<std::uint8_t>>> Multiaddr::split_p2p() const {
  if (components_.empty() || components_.back().code != P2P) return std::nullopt;
  Multiaddr transport;
  transport.components_.assign(components_.begin(), components_.end() - 1);
  // The lookup is dereferenced directly because parse() and from_bytes() create components only
  // from table entries.
  for (const auto& c : transport.components_) append_component(transport.bytes_, *entry_by_code(c.code), c.value);
  return std::make_pair(std::move(transport), components_.back().value);
}

}  // namespace peerexit::multiaddr
