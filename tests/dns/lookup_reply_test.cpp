// Lookups against a scripted server on 127.0.0.1: which replies are
// taken, and what each kind of wrong reply comes to.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/base.hpp"
#include "dns/exchange.hpp"
#include "dns/message.hpp"
#include "scripted_lookup.hpp"

namespace peerexit::dns {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the scripted server, its fixture and replies
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;


// The counts hold for A and AAAA separately, so {1, 0} means two datagrams in all. They also show
// whether an outcome is final: 1 means the first reply settled it, 2 that the query was tried
// again.
struct ReplyCase {
  const char* what;
  Script script;
  std::string options;  // added to the configuration
  Want want;
  int udp, tcp;  // queries per type that reached the server
};

// IPv6 comes first because the expected lists are compared in order, after the lookup has sorted
// them.
const Strings kBoth = {"2001:db8::1", "192.0.2.1"};

// What a reply must be for the lookup to take it, and what each kind of
// wrong reply comes to.
const ReplyCase kReplyCases[] = {
    {"plain answers", answer, "", {kBoth}, 1, 0},
    {"truncated over UDP, whole over TCP",
     [](const SeenQuery& q) { return q.tcp ? answer(q) : reply(q, {.truncated = true}); }, "",
     {kBoth}, 1, 1},
    {"datagrams that do not answer our query are ignored",
     [](const SeenQuery& q) {
       auto good = answer(q);
       Action a;
       // Four datagrams that must be passed over: a wrong ID, a message without the response bit,
       // another question name, and three bytes that cannot even hold a header. The good reply
       // comes last, and the count of one query shows that waiting went on without a new try.
       a.sends = {testing::make_reply(q, {.id_delta = 1}),
                  testing::make_reply(q, {.response = false}),
                  testing::make_reply(q, {.name = "other.test."}),
                  {0x01, 0x02, 0x03},
                  good.sends[0]};
       return a;
     },
     "", {kBoth}, 1, 0},
    {"question name compared without case",
     [](const SeenQuery& q) {
       // The question comes back in capitals while the record keeps lower case. Only A gets a
       // record; the AAAA reply is empty and adds nothing.
       ReplyShape s{.name = "WWW.TEST."};
       if (q.type == A) s.answers = {testing::a_record("www.test.", "192.0.2.1")};
       return reply(q, s);
     },
     "", {{"192.0.2.1"}}, 1, 0},
    {"lame referral",
     [](const SeenQuery& q) {
       // No answers, no authority and no recursion offered together make the referral lame. The
       // next case differs only in keeping AA, and there the empty answer is final after one
       // query.
       return reply(q, {.authoritative = false, .recursion_available = false});
     },
     "", {{}, "lookup www.test on " + kEntry + ": lame referral"}, 2, 0},
    {"empty answer with AA is not lame: no record of the type",
     [](const SeenQuery& q) { return reply(q, {.recursion_available = false}); }, "",
     {{}, "lookup www.test on " + kEntry + ": no such host"}, 1, 0},
    {"only records of other types",
     [](const SeenQuery& q) {
       return reply(q, {.answers = {testing::cname_record(q.name, "elsewhere.test.")}});
     },
     "", {{}, "lookup www.test on " + kEntry + ": no such host"}, 1, 0},
    {"CNAME chain before the addresses",
     [](const SeenQuery& q) {
       // The address records belong to real.test., not to the name asked for, and must still be
       // taken.
       ReplyShape s{.answers = {testing::cname_record(q.name, "real.test.")}};
       if (q.type == A) s.answers.push_back(testing::a_record("real.test.", "192.0.2.1"));
       if (q.type == AAAA) s.answers.push_back(testing::aaaa_record("real.test.", "2001:db8::1"));
       return reply(q, s);
     },
     "", {kBoth}, 1, 0},
    {"first answer header does not parse",
     [](const SeenQuery& q) { return reply(q, {.answer_count = 1, .trailing = {0xC0}}); }, "",
     {{}, "lookup www.test on " + kEntry + ": cannot unmarshal DNS message"}, 2, 0},
    {"a record before the asked type does not parse",
     [](const SeenQuery& q) {
       auto bad = testing::cname_record(q.name, "x.test.");
       // Only the length field says 500; the whole message is 78 bytes. Stepping over this CNAME
       // runs past the end, so the valid A record behind it is never reached.
       bad.length = 500;
       return reply(q, {.answers = {bad, testing::a_record(q.name, "192.0.2.1")}});
     },
     "", {{}, "lookup www.test on " + kEntry + ": cannot unmarshal DNS message"}, 2, 0},
    {"a reply with two questions",
     [](const SeenQuery& q) { return reply(q, {.extra_questions = 1}); }, "",
     {{}, "lookup www.test on " + kEntry + ": invalid DNS response"}, 2, 0},
    {"truncated over both networks",
     [](const SeenQuery& q) {
       // Every try goes to UDP first and then, because of the truncation, to TCP. Two tries
       // therefore make two queries on each network. Only the TCP copy needs the length prefix.
       auto m = testing::make_reply(q, {.truncated = true});
       return Action{{q.tcp ? testing::frame(m) : m}};
     },
     "", {{}, "lookup www.test on " + kEntry + ": no answer from DNS server"}, 2, 2},
    {"AAAA-only name",
     [](const SeenQuery& q) {
       ReplyShape s;
       // The A query gets an empty reply, which must not spoil the addresses found for the other
       // type.
       if (q.type == AAAA) s.answers = {testing::aaaa_record(q.name, "2001:db8::2")};
       return reply(q, s);
     },
     "", {{"2001:db8::2"}}, 1, 0},
    {"a broken record keeps the addresses before it",
     [](const SeenQuery& q) {
       if (q.type != A) return reply(q, {});
       auto bad = testing::a_record(q.name, "192.0.2.9");
       bad.rdata.resize(3);
       return reply(q, {.answers = {testing::a_record(q.name, "192.0.2.1"), bad,
                                    testing::a_record(q.name, "192.0.2.2")}});
     },
     "", {{"192.0.2.1"}}, 1, 0},
    {"broken first records give the marshal error",
     [](const SeenQuery& q) {
       auto bad = q.type == A ? testing::a_record(q.name, "192.0.2.9")
                              : testing::aaaa_record(q.name, "2001:db8::9");
       // Five bytes fit neither type: the A data grows from 4 and the AAAA data shrinks from 16.
       // With no good address before it the lookup fails, yet it is not tried again.
       bad.rdata.resize(5);
       return reply(q, {.answers = {bad}});
     },
     "",
     {{}, "lookup www.test on " + kEntry + ": cannot marshal DNS message"}, 1, 0},
    {"use-vc: TCP only", answer, "options use-vc\n", {kBoth}, 0, 1},
    {"TCP reply for another ID",
     [](const SeenQuery& q) {
       // Over UDP a wrong ID is ignored and waiting goes on; on a TCP connection it fails the try
       // at once.
       return Action{{testing::frame(testing::make_reply(q, {.id_delta = 7}))}};
     },
     "options use-vc\n", {{}, "lookup www.test on " + kEntry + ": invalid DNS response"}, 0, 2},
    {"TCP reply that does not parse",
     [](const SeenQuery&) { return Action{{testing::frame({1, 2, 3})}}; }, "options tcp\n",
     {{}, "lookup www.test on " + kEntry + ": cannot unmarshal DNS message"}, 0, 2},
    {"TCP closed before the reply", [](const SeenQuery&) { return Action{{}, true}; },
     "options usevc\n", {{}, "lookup www.test on " + kEntry + ": EOF"}, 0, 2},
    {"TCP closed inside the reply",
     [](const SeenQuery&) { return Action{{{0, 40, 1, 2, 3}}, true}; }, "options usevc\n",
     {{}, "lookup www.test on " + kEntry + ": unexpected EOF"}, 0, 2},
    {"silence: every try ends at its deadline", [](const SeenQuery&) { return Action{}; }, "",
     {{}, "lookup www.test on " + kEntry + ": read udp 127.0.0.1:", true, ": i/o timeout"}, 2,
     0},
};

// Each case gets its own server and Base, so the recorded queries belong to that case alone.
TEST_F(DnsLookup, ReplyAcceptance) {
  for (const auto& c : kReplyCases) {
    SCOPED_TRACE(c.what);
    FakeServer server(io_, c.script);
    // The silent case can end only by timeout, so the try limit is kept short.
    auto b = make(server, kConf + c.options, knobs(c.udp + c.tcp > 0 ? 150ms : 0ns));
    auto r = lookup(b, "www.test");
    expect(r, c.want, "www.test");
    for (auto type : {A, AAAA}) {
      // The server records names with their final dot, so the name counted here needs it although
      // the host looked up has none.
      EXPECT_EQ(server.count(false, "www.test.", type), c.udp) << "UDP, type " << type;
      EXPECT_EQ(server.count(true, "www.test.", type), c.tcp) << "TCP, type " << type;
    }
    // The table expects at least one query per type in every case, so this loop cannot pass merely
    // by having nothing to check.
    for (const auto& q : server.seen()) {
      EXPECT_EQ(q.flags, 0x0100) << "only RD";
      EXPECT_EQ(q.counts[0], 1);
      EXPECT_EQ(q.counts[1] + q.counts[2] + q.counts[3], 0) << "no EDNS or other records";
      EXPECT_EQ(q.cls, kClassIN);
    }
  }
}

TEST_F(DnsLookup, EveryErrorCodeButNameErrorIsTriedAgain) {
  // The response code has four bits, so 1 to 15 covers every value except success.
  for (int rcode = 1; rcode < 16; ++rcode) {
    SCOPED_TRACE(rcode);
    FakeServer server(io_, [rcode](const SeenQuery& q) {
      return reply(q, {.rcode = static_cast<std::uint8_t>(rcode)});
    });
    auto r = lookup(make(server, kConf, knobs()), "www.test");
    ASSERT_FALSE(r);
    const bool name_error = rcode == 3;
    EXPECT_EQ(r.error().text(), "lookup www.test on " + kEntry +
                                    (name_error ? ": no such host" : ": server misbehaving"));
    // A name error settles the question with the first reply; any other code uses both default
    // attempts.
    EXPECT_EQ(server.count(false, "www.test.", A), name_error ? 1 : 2);
  }
}

}  // namespace
}  // namespace peerexit::dns
