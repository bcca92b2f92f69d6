// Multiaddr text and binary parsers: no crash on any input, and whatever
// parses prints as text that parses back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "multiaddr/multiaddr.hpp"

using peerexit::multiaddr::Multiaddr;
using peerexit::multiaddr::UNIX;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A path protocol swallows the rest of the text, so an address with
// anything after one (possible in binary form only) has no faithful text.
bool text_is_faithful(const Multiaddr& m) {
  const auto& cs = m.components();
  for (std::size_t i = 0; i + 1 < cs.size(); ++i) {
    if (cs[i].code == UNIX) return false;
  }
  return true;
}

void round_trip(const Multiaddr& m) {
  const auto text = m.to_string();
  auto again = Multiaddr::parse(text);
  check(again.has_value());
  check(again->to_string() == text);
  if (text_is_faithful(m)) check(*again == m);
  auto binary = Multiaddr::from_bytes(again->bytes());
  check(binary.has_value());
  check(*binary == *again);
  auto split = m.split_p2p();
  if (split) check(split->first.components().size() + 1 == m.components().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = Multiaddr::parse(text)) {
    check(!m->empty());
    round_trip(*m);
  } else {
    check(m.error().text().starts_with("failed to parse multiaddr \""));
  }
  if (auto m = Multiaddr::from_bytes({data, size})) round_trip(*m);
  return 0;
}
