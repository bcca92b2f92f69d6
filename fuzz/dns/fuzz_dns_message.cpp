// Replies from the network: walk every part the resolver reads, the way it
// reads them, and check that a query we build reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/message.hpp"

using namespace peerexit::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> msg(data, size);
  Parser p;
  Header h;
  if (p.start(msg, h)) {
    Question q;
    while (p.question(q) == Parser::Next::ok) {
      if (q.name.size() > 255) std::abort();
    }
    ResourceHeader rh;
    for (int i = 0; i < 70000 && p.answer_header(rh) == Parser::Next::ok; ++i) {
      if (rh.name.size() > 255) std::abort();
      std::array<std::uint8_t, 4> a;
      std::array<std::uint8_t, 16> aaaa;
      std::string name;
      bool ok = false;
      switch (i % 4) {
        case 0: ok = p.a_resource(a); break;
        case 1: ok = p.aaaa_resource(aaaa); break;
        case 2: ok = p.name_resource(name); break;
        default: ok = p.skip_answer(); break;
      }
      if (!ok && !p.skip_answer()) break;
    }
  }

  // The input as a name: whatever builds must read back the same.
  std::string name(reinterpret_cast<const char*>(data), size);
  if (auto query = build_query(0x4242, name, kTypeAAAA)) {
    Parser back;
    Header bh;
    Question bq;
    if (!back.start(*query, bh) || back.question(bq) != Parser::Next::ok) {
      // Only a label holding a dot cannot come back, and build_query never
      // writes one.
      std::abort();
    }
    if (bh.id != 0x4242 || !bh.recursion_desired || bh.response || bq.type != kTypeAAAA ||
        !equal_ascii_name(bq.name, name)) {
      std::abort();
    }
  }
  return 0;
}
