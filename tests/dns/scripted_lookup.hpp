#pragma once
// What the lookups against the scripted server share: the fixture, and the
// replies most cases want.
#include <memory>
#include <optional>
#include <string>

#include "dns/base.hpp"
#include "fake_server.hpp"
#include "lookup_fixture.hpp"

namespace peerexit::dns::testing {

inline constexpr std::uint16_t A = kTypeA;
inline constexpr std::uint16_t AAAA = kTypeAAAA;

class DnsLookup : public LookupFixture {
 protected:
  std::shared_ptr<Base> make(const FakeServer& server, std::optional<std::string> conf, Knobs k,
                             const std::string& hosts = "") {
    return LookupFixture::make(server.address(), std::move(conf), std::move(k), hosts);
  }
};

inline Action reply(const SeenQuery& q, ReplyShape how) { return {{make_reply(q, how)}}; }

// The answers most cases want: one A and one AAAA for any name.
inline Action answer(const SeenQuery& q) {
  ReplyShape s;
  if (q.type == A) s.answers = {a_record(q.name, "192.0.2.1")};
  if (q.type == AAAA) s.answers = {aaaa_record(q.name, "2001:db8::1")};
  auto msg = make_reply(q, s);
  return {{q.tcp ? frame(msg) : msg}};
}

}  // namespace peerexit::dns::testing
