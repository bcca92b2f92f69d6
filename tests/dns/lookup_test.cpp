// Lookups against a scripted server on 127.0.0.1: the acceptance rules of
// replies, tries, candidate names, the system files and cancellation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/base.hpp"
#include "dns/exchange.hpp"
#include "dns/message.hpp"
#include "lookup_fixture.hpp"
#include "fake_server.hpp"

namespace peerexit::dns {
namespace {

using namespace std::chrono_literals;
using testing::Action;
using testing::FakeServer;
using testing::ReplyShape;
using testing::Script;
using testing::SeenQuery;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::expect;
using testing::global_sources;
using testing::Strings;
using testing::Want;
constexpr std::uint16_t A = kTypeA;
constexpr std::uint16_t AAAA = kTypeAAAA;
const std::string kEntry = testing::kEntry;
const std::string kConf = testing::kConf;

class DnsLookup : public testing::LookupFixture {
 protected:
  std::shared_ptr<Base> make(const FakeServer& server, std::optional<std::string> conf, Knobs k,
                             const std::string& hosts = "") {
    return LookupFixture::make(server.address(), std::move(conf), std::move(k), hosts);
  }
};

Action reply(const SeenQuery& q, ReplyShape how) { return {{testing::make_reply(q, how)}}; }

// The answers most cases want: one A and one AAAA for any name.
Action answer(const SeenQuery& q) {
  ReplyShape s;
  if (q.type == A) s.answers = {testing::a_record(q.name, "192.0.2.1")};
  if (q.type == AAAA) s.answers = {testing::aaaa_record(q.name, "2001:db8::1")};
  auto msg = testing::make_reply(q, s);
  return {{q.tcp ? testing::frame(msg) : msg}};
}

TEST_F(DnsLookup, ReplyAcceptance) {
  using testing::Record;
  struct Case {
    const char* what;
    Script script;
    std::string options;  // added to the configuration
    Want want;
    int udp, tcp;  // queries per type that reached the server
  };
  auto both = Strings{"2001:db8::1", "192.0.2.1"};
  const Case cases[] = {
      {"plain answers", answer, "", {both}, 1, 0},
      {"truncated over UDP, whole over TCP",
       [](const SeenQuery& q) { return q.tcp ? answer(q) : reply(q, {.truncated = true}); }, "",
       {both}, 1, 1},
      {"datagrams that do not answer our query are ignored",
       [](const SeenQuery& q) {
         auto good = answer(q);
         Action a;
         a.sends = {testing::make_reply(q, {.id_delta = 1}),
                    testing::make_reply(q, {.response = false}),
                    testing::make_reply(q, {.name = "other.test."}),
                    {0x01, 0x02, 0x03},
                    good.sends[0]};
         return a;
       },
       "", {both}, 1, 0},
      {"question name compared without case",
       [](const SeenQuery& q) {
         ReplyShape s{.name = "WWW.TEST."};
         if (q.type == A) s.answers = {testing::a_record("www.test.", "192.0.2.1")};
         return reply(q, s);
       },
       "", {{"192.0.2.1"}}, 1, 0},
      {"lame referral",
       [](const SeenQuery& q) {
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
         ReplyShape s{.answers = {testing::cname_record(q.name, "real.test.")}};
         if (q.type == A) s.answers.push_back(testing::a_record("real.test.", "192.0.2.1"));
         if (q.type == AAAA) s.answers.push_back(testing::aaaa_record("real.test.", "2001:db8::1"));
         return reply(q, s);
       },
       "", {both}, 1, 0},
      {"first answer header does not parse",
       [](const SeenQuery& q) { return reply(q, {.answer_count = 1, .trailing = {0xC0}}); }, "",
       {{}, "lookup www.test on " + kEntry + ": cannot unmarshal DNS message"}, 2, 0},
      {"a record before the asked type does not parse",
       [](const SeenQuery& q) {
         auto bad = testing::cname_record(q.name, "x.test.");
         bad.length = 500;
         return reply(q, {.answers = {bad, testing::a_record(q.name, "192.0.2.1")}});
       },
       "", {{}, "lookup www.test on " + kEntry + ": cannot unmarshal DNS message"}, 2, 0},
      {"a reply with two questions",
       [](const SeenQuery& q) { return reply(q, {.extra_questions = 1}); }, "",
       {{}, "lookup www.test on " + kEntry + ": invalid DNS response"}, 2, 0},
      {"truncated over both networks",
       [](const SeenQuery& q) {
         auto m = testing::make_reply(q, {.truncated = true});
         return Action{{q.tcp ? testing::frame(m) : m}};
       },
       "", {{}, "lookup www.test on " + kEntry + ": no answer from DNS server"}, 2, 2},
      {"AAAA-only name",
       [](const SeenQuery& q) {
         ReplyShape s;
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
         bad.rdata.resize(5);
         return reply(q, {.answers = {bad}});
       },
       "",
       {{}, "lookup www.test on " + kEntry + ": cannot marshal DNS message"}, 1, 0},
      {"use-vc: TCP only", answer, "options use-vc\n", {both}, 0, 1},
      {"TCP reply for another ID",
       [](const SeenQuery& q) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(io_, c.script);
    auto b = make(server, kConf + c.options, knobs(c.udp + c.tcp > 0 ? 150ms : 0ns));
    auto r = lookup(b, "www.test");
    expect(r, c.want, "www.test");
    for (auto type : {A, AAAA}) {
      EXPECT_EQ(server.count(false, "www.test.", type), c.udp) << "UDP, type " << type;
      EXPECT_EQ(server.count(true, "www.test.", type), c.tcp) << "TCP, type " << type;
    }
    for (const auto& q : server.seen()) {
      EXPECT_EQ(q.flags, 0x0100) << "only RD";
      EXPECT_EQ(q.counts[0], 1);
      EXPECT_EQ(q.counts[1] + q.counts[2] + q.counts[3], 0) << "no EDNS or other records";
      EXPECT_EQ(q.cls, kClassIN);
    }
  }
}

TEST_F(DnsLookup, EveryErrorCodeButNameErrorIsTriedAgain) {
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
    EXPECT_EQ(server.count(false, "www.test.", A), name_error ? 1 : 2);
  }
}

TEST_F(DnsLookup, TriesAreAttemptsTimesServerEntries) {
  struct Case {
    const char* what;
    std::optional<std::string> conf;  // nullopt: no file
    int tries;
    std::string last_entry;  // named in the error: the entry of the last try
  };
  const Case cases[] = {
      {"defaults: two attempts, one entry", kConf, 2, kEntry},
      {"attempts:3", kConf + "options attempts:3\n", 3, kEntry},
      {"three entries, one attempt",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver ::1\noptions attempts:1\n", 3,
       "[::1]:53"},
      {"missing file: the two default entries", std::nullopt, 4, "[::1]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(io_, [](const SeenQuery&) { return Action{}; });
    if (!c.conf) std::filesystem::remove(path("resolv.conf"));
    auto b = make(server, c.conf, knobs(30ms));
    auto r = lookup(b, "quiet.test.");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), StartsWith("lookup quiet.test. on " + c.last_entry + ": "));
    EXPECT_THAT(r.error().text(), EndsWith("i/o timeout"));
    EXPECT_TRUE(r.error().is(make_error_code(peerexit::errc::timeout)));
    EXPECT_EQ(server.count(false, "quiet.test.", A), c.tries);
    EXPECT_EQ(server.count(false, "quiet.test.", AAAA), c.tries);
  }
}

TEST_F(DnsLookup, RotateShiftsTheEntryEachQueryStartsWith) {
  // Sequential queries so the A query takes the first rotation; the AAAA
  // query's error (name as given) is the one kept.
  const std::string conf = "nameserver 192.0.2.1\nnameserver 192.0.2.2\noptions attempts:1 single-request";
  for (auto [rotate, entry] : {std::pair{"", "192.0.2.2:53"}, std::pair{" rotate", "192.0.2.1:53"}}) {
    FakeServer server(io_, [](const SeenQuery& q) { return reply(q, {.rcode = 2}); });
    auto r = lookup(make(server, conf + rotate + "\n", knobs()), "www.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "lookup www.test on " + std::string(entry) + ": server misbehaving");
  }
}

TEST_F(DnsLookup, NoQueryForLiteralsHostsFileAndBadNames) {
  struct Case {
    std::string host;
    Want want;
  };
  const std::string hosts =
      "192.0.2.7 web.test\n2001:db8::7 web.test\n192.0.2.8 WEB.test.\n";
  const Case cases[] = {
      {"192.0.2.1", {{"192.0.2.1"}}},
      {"2001:DB8::0:1", {{"2001:DB8::0:1"}}},
      {"fe80::1%eth0", {{"fe80::1%eth0"}}},
      {"web.test", {{"192.0.2.7", "2001:db8::7", "192.0.2.8"}}},
      {"Web.Test.", {{"192.0.2.7", "2001:db8::7", "192.0.2.8"}}},
      {"", {{}, "lookup : no such host"}},
      {"a:b", {{}, "lookup a:b: no such host"}},
      {"[::1]", {{}, "lookup [::1]: no such host"}},
      {"1.2.3", {{}, "lookup 1.2.3: no such host"}},
      {"256.0.0.1", {{}, "lookup 256.0.0.1: no such host"}},
      {"-bad.test", {{}, "lookup -bad.test: no such host"}},
      {"hidden.onion", {{}, "ip addresses were not found"}},
      {"hidden.ONION.", {{}, "ip addresses were not found"}},
  };
  FakeServer server(io_, answer);
  auto b = make(server, kConf + "search s.test\n", knobs(), hosts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    expect(lookup(b, c.host), c.want, c.host);
  }
  EXPECT_TRUE(server.seen().empty());
  auto r = lookup(b, "hidden.onion");
  EXPECT_TRUE(r.error().is(make_error_code(errc::not_found)));
}

TEST_F(DnsLookup, CandidateNamesInOrderUntilOneAnswers) {
  struct Case {
    std::string host;
    std::string conf;
    std::set<std::string> existing;  // names that answer; others get a name error
    Strings asked;                   // candidate names that reached the server, in order
    Want want;
  };
  const std::string conf = kConf + "search s.test t.test\n";
  const Case cases[] = {
      {"www", conf, {"www."}, {"www.s.test.", "www.t.test.", "www."},
       {{"2001:db8::1", "192.0.2.1"}}},
      {"www", conf, {"www.s.test."}, {"www.s.test."}, {{"2001:db8::1", "192.0.2.1"}}},
      {"www.x", conf, {"www.x.s.test."}, {"www.x.", "www.x.s.test."},
       {{"2001:db8::1", "192.0.2.1"}}},
      {"www.x", conf + "options ndots:2\n", {}, {"www.x.s.test.", "www.x.t.test.", "www.x."},
       {{}, "lookup www.x on " + kEntry + ": no such host"}},
      {"www.x.", conf, {"www.x.s.test."}, {"www.x."},
       {{}, "lookup www.x. on " + kEntry + ": no such host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.asked.front());
    auto existing = c.existing;
    FakeServer server(io_, [existing](const SeenQuery& q) {
      return existing.count(q.name) ? answer(q) : reply(q, {.rcode = 3});
    });
    expect(lookup(make(server, c.conf, knobs()), c.host), c.want, c.host);
    Strings asked;
    for (const auto& q : server.seen()) {
      if (asked.empty() || asked.back() != q.name) asked.push_back(q.name);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(server.seen().size(), 2 * c.asked.size()) << "one A and one AAAA query each";
  }
}

TEST_F(DnsLookup, ErrorOfTheNameAsGivenIsKept) {
  // The search variant fails with a server failure, the name itself with a
  // name error: the latter is reported, under the host's own name.
  FakeServer server(io_, [](const SeenQuery& q) {
    return reply(q, {.rcode = static_cast<std::uint8_t>(q.name == "www." ? 3 : 2)});
  });
  auto r = lookup(make(server, kConf + "search s.test\noptions attempts:1\n", knobs()), "www");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lookup www on " + kEntry + ": no such host");
  EXPECT_TRUE(r.error().is(make_error_code(errc::no_such_host)));
}

TEST_F(DnsLookup, SingleRequestSendsAaaaAfterA) {
  // A is never answered (two tries), AAAA at once. Concurrent queries show
  // AAAA between the two A tries; single-request shows it after both.
  for (auto [opts, want] : {std::pair{"", Strings{"A", "AAAA", "A"}},
                            std::pair{"options single-request\n", Strings{"A", "A", "AAAA"}}}) {
    FakeServer server(io_, [](const SeenQuery& q) { return q.type == A ? Action{} : answer(q); });
    auto r = lookup(make(server, kConf + opts, knobs(1s)), "www.test");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addrs, Strings{"2001:db8::1"});
    Strings order;
    for (const auto& q : server.seen()) order.push_back(q.type == A ? "A" : "AAAA");
    EXPECT_EQ(order, want) << opts;
  }
}

TEST_F(DnsLookup, AddressesSortedBySourceReachability) {
  FakeServer server(io_, [](const SeenQuery& q) {
    ReplyShape s;
    if (q.type == A) s.answers = {testing::a_record(q.name, "192.0.2.1"), testing::a_record(q.name, "127.0.0.1")};
    if (q.type == AAAA) s.answers = {testing::aaaa_record(q.name, "::ffff:192.0.2.3"), testing::aaaa_record(q.name, "2001:DB8:0:0::1")};
    return reply(q, s);
  });
  auto k = knobs();
  k.source = [](const IP& dst) -> std::optional<IP> {
    if (!dst.v4) return std::nullopt;  // no IPv6 route
    return parse_ip(to_string(dst) == "127.0.0.1" ? "127.0.0.1" : "198.51.100.2");
  };
  auto r = lookup(make(server, kConf + "options single-request\n", k), "www.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addrs, (Strings{"127.0.0.1", "192.0.2.1", "192.0.2.3", "2001:db8::1"}));
}

TEST_F(DnsLookup, TransportErrorsNameTheOperation) {
  struct Case {
    const char* what;
    FakeServer::Options where;
    std::string options;
    std::string prefix, suffix;
  };
  const Case cases[] = {
      {"no UDP listener", {.udp = false}, "",
       "lookup www.test on " + kEntry + ": read udp 127.0.0.1:", ": read: connection refused"},
      {"no TCP listener", {.tcp = false}, "options use-vc\n",
       "lookup www.test on " + kEntry + ": dial tcp 127.0.0.1:", ": connect: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(io_, answer, c.where);
    auto r = lookup(make(server, kConf + c.options, knobs(1s)), "www.test");
    expect(r, {{}, c.prefix, true, c.suffix}, "www.test");
  }
}

TEST_F(DnsLookup, ServerAddressForms) {
  // IPv6 as "[::1]:port", over both networks.
  FakeServer server(io_, [](const SeenQuery& q) { return q.tcp ? answer(q) : reply(q, {.truncated = true}); },
                    {.v6 = true});
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_THAT(server.address(), StartsWith("[::1]:"));
  auto r = lookup(make(server, kConf, knobs()), "www.test");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->addrs, (Strings{"2001:db8::1", "192.0.2.1"}));
  EXPECT_EQ(server.count(true, "www.test.", A), 1);
}

TEST_F(DnsLookup, ConnectLimitBoundsTcpConnect) {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it hangs until our limit ends it.
  asio::ip::tcp::acceptor full(io_, asio::ip::tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  const auto ep = full.local_endpoint();
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io_));
    fillers.back()->async_connect(ep, [](error_code) {});
  }
  write("resolv.conf", kConf + "options use-vc attempts:1\n");
  write("hosts", "");
  auto b = NewBase(io_.get_executor(), "127.0.0.1:" + std::to_string(ep.port()), 50ms,
                   Files{path("resolv.conf"), path("hosts")}, knobs(1h));
  // Only a safety net: a broken limit shows as "operation was canceled".
  auto ctx = Context::with_cancel(io_.get_executor());
  asio::steady_timer net(io_, 30s);
  net.async_wait([ctx](error_code ec) {
    if (!ec) ctx.cancel();
  });
  auto r = lookup(b, "www.test", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lookup www.test on " + kEntry + ": dial tcp 127.0.0.1:" +
                                  std::to_string(ep.port()) + ": i/o timeout");
}

TEST_F(DnsLookup, TryLimitFromTheConfiguration) {
  // No test knob: "timeout:1" bounds each try (one of few 1 s tests).
  FakeServer server(io_, [](const SeenQuery&) { return Action{}; });
  auto r = lookup(make(server, kConf + "options timeout:1 attempts:1\n", knobs()), "www.test.");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), EndsWith(": i/o timeout"));
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(DnsLookup, UnwritableNamesAreNotSent) {
  FakeServer server(io_, answer);
  for (std::string name : {std::string("www.a..b."), std::string(64, 'x') + ".test."}) {
    Result<Reply> r;
    asio::co_spawn(io_, [](Context ctx, Dialer d, Question q, Result<Reply>* out, asio::io_context* io) -> awaitable<void> {
      *out = co_await exchange(ctx, d, q, 1s, false);
      io->stop();
    }(Context::background(), Dialer{server.address(), 1s}, Question{name, A, kClassIN}, &r, &io_), asio::detached);
    io_.restart();
    io_.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot marshal DNS message");
  }
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(DnsLookup, ContextBoundsTheWholeLookup) {
  struct Case {
    const char* what;
    std::function<Context(asio::io_context&)> make_ctx;
    std::string suffix;
    int queries;  // per type: tries after the end fail before sending
  };
  const Case cases[] = {
      {"deadline",
       [](asio::io_context& io) { return Context::with_timeout(io.get_executor(), 50ms); },
       ": i/o timeout", 1},
      {"cancel",
       [](asio::io_context& io) {
         auto ctx = Context::with_cancel(io.get_executor());
         auto t = std::make_shared<asio::steady_timer>(io, 50ms);
         t->async_wait([t, ctx](error_code) { ctx.cancel(); });
         return ctx;
       },
       ": operation was canceled", 1},
      {"already canceled",
       [](asio::io_context& io) {
         auto ctx = Context::with_cancel(io.get_executor());
         ctx.cancel();
         return ctx;
       },
       "dial udp 127.0.0.1:PORT: operation was canceled", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server(io_, [](const SeenQuery&) { return Action{}; });
    // Tries far longer than the test: only the context can end them.
    auto b = make(server, kConf + "search s.test\n", knobs(1h));
    auto r = lookup(b, "www.test", c.make_ctx(io_));
    ASSERT_FALSE(r);
    std::string suffix = c.suffix;
    if (auto p = suffix.find("PORT"); p != std::string::npos) {
      suffix.replace(p, 4, std::to_string(server.port()));
    }
    EXPECT_THAT(r.error().text(), StartsWith("lookup www.test on " + kEntry + ": "));
    EXPECT_THAT(r.error().text(), EndsWith(suffix));
    for (auto type : {A, AAAA}) EXPECT_EQ(server.count(false, "www.test.", type), c.queries);
  }
}

TEST_F(DnsLookup, SystemFilesReadAgainAfterFiveSeconds) {
  FakeServer server(io_, [](const SeenQuery& q) { return reply(q, {.rcode = 2}); });
  auto b = make(server, kConf + "options attempts:1\n", knobs(), "192.0.2.7 old.test\n");
  auto tries = [&] {
    auto before = server.seen().size();
    EXPECT_FALSE(lookup(b, "www.test"));
    return (server.seen().size() - before) / 2;
  };
  EXPECT_EQ(tries(), 1u);
  EXPECT_TRUE(lookup(b, "old.test"));

  write("resolv.conf", kConf + "options attempts:3\n");
  touch("resolv.conf", 1000);
  write("hosts", "192.0.2.8 new.test\n");
  touch("hosts", 1000);
  clock_ += 4s;
  EXPECT_EQ(tries(), 1u) << "checked at most every 5 s";
  EXPECT_TRUE(lookup(b, "old.test"));
  clock_ += 2s;
  EXPECT_EQ(tries(), 3u);
  auto r = lookup(b, "new.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addrs, Strings{"192.0.2.8"});
  EXPECT_FALSE(lookup(b, "old.test"));

  // Unchanged modification time: not read again even after 5 s.
  write("resolv.conf", kConf + "options attempts:2\n");
  touch("resolv.conf", 1000);
  clock_ += 6s;
  EXPECT_EQ(tries(), 3u);
  // Removed: back to the defaults (two entries, two attempts).
  std::filesystem::remove(path("resolv.conf"));
  clock_ += 6s;
  EXPECT_EQ(tries(), 4u);
}

TEST_F(DnsLookup, LookupStartedLaterOwnsItsArguments) {
  // The awaitable runs after the context, the host text and the Base it
  // came from are gone.
  FakeServer server(io_, answer);
  std::optional<Result<Addresses>> got;
  {
    auto b = make(server, kConf, knobs());
    std::string host = "www.test";
    asio::co_spawn(io_, b->Lookup(Context::with_timeout(io_.get_executor(), 1h), host),
                   [&](std::exception_ptr, Result<Addresses> r) {
                     got = std::move(r);
                     io_.stop();
                   });
    host.assign(64, 'x');
  }
  io_.restart();
  io_.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "www.test");
  EXPECT_EQ((*got)->addrs, (Strings{"2001:db8::1", "192.0.2.1"}));
}

TEST_F(DnsLookup, ManyLookupsAtOnce) {
  FakeServer server(io_, answer);
  auto b = make(server, kConf, knobs());
  constexpr int kLookups = 40;
  std::vector<Result<Addresses>> results(kLookups);
  int left = kLookups;
  for (int i = 0; i < kLookups; ++i) {
    asio::co_spawn(io_, [](std::shared_ptr<Base> b, std::string host, Result<Addresses>* out, int* left, asio::io_context* io) -> awaitable<void> {
      *out = co_await b->Lookup(Context::background(), host);
      if (--*left == 0) io->stop();
    }(b, "n" + std::to_string(i) + ".test", &results[i], &left, &io_), asio::detached);
  }
  io_.run();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addrs, (Strings{"2001:db8::1", "192.0.2.1"}));
  }
  EXPECT_EQ(server.seen().size(), 2u * kLookups) << "answers are never cached";
}

}  // namespace
}  // namespace peerexit::dns
