// Lookups against a scripted server on 127.0.0.1: names that need no
// query, candidate names, the order of queries and addresses, the system
// files, and lookups that outlive their callers.
#include <filesystem>
#include <optional>
#include <set>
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

TEST_F(DnsLookup, NoQueryForLiteralsHostsFileAndBadNames) {
  struct Case {
    std::string host;
    Want want;
  };
  // The third line differs in case and has a final dot, yet counts as the same host. Its address
  // is added after the other two, in file order.
  const std::string hosts =
      "192.0.2.7 web.test\n2001:db8::7 web.test\n192.0.2.8 WEB.test.\n";
  // Literals come back exactly as written, capitals and zone included. The error texts have no "on
  // <server>" part, since no server was asked.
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
  // With a search list in place, the test also shows that a bad name is not tried with a suffix
  // added.
  auto b = make(server, kConf + "search s.test\n", knobs(), hosts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    expect(lookup(b, c.host), c.want, c.host);
  }
  // Checked once after the loop, so a single query from any of the cases would fail it.
  EXPECT_TRUE(server.seen().empty());
  auto r = lookup(b, "hidden.onion");
  // Onion names fail with a code of their own, not the no_such_host that other missing names give.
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
    // The script keeps its own copy of the set, taken through a local because a lambda cannot
    // capture a member by name.
    auto existing = c.existing;
    FakeServer server(io_, [existing](const SeenQuery& q) {
      return existing.count(q.name) ? answer(q) : reply(q, {.rcode = 3});
    });
    expect(lookup(make(server, c.conf, knobs()), c.host), c.want, c.host);
    Strings asked;
    for (const auto& q : server.seen()) {
      // The A and AAAA queries for one candidate are neighbours and fold into one entry. If the
      // next candidate were asked before both had arrived, names would repeat and the comparison
      // would fail.
      if (asked.empty() || asked.back() != q.name) asked.push_back(q.name);
    }
    EXPECT_EQ(asked, c.asked);
    // Three candidates make six queries. Name errors are not tried again, so the figure is exact.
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
    // Each unanswered A try has to run into its limit of 1 s, so both rounds wait in real time.
    auto r = lookup(make(server, kConf + opts, knobs(1s)), "www.test");
    ASSERT_TRUE(r);
    // The A queries timed out, but the lookup still succeeds with what AAAA brought.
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
    // The first address is IPv4 mapped into IPv6 and is expected back as plain 192.0.2.3. The
    // second travels as 16 bytes, so its spelling is lost and it returns in short form, unlike a
    // literal host.
    if (q.type == AAAA) s.answers = {testing::aaaa_record(q.name, "::ffff:192.0.2.3"), testing::aaaa_record(q.name, "2001:DB8:0:0::1")};
    return reply(q, s);
  });
  auto k = knobs();
  k.source = [](const IP& dst) -> std::optional<IP> {
    if (!dst.v4) return std::nullopt;  // no IPv6 route
    return parse_ip(to_string(dst) == "127.0.0.1" ? "127.0.0.1" : "198.51.100.2");
  };
  // With single-request A is asked before AAAA, so the order in which the replies arrive is fixed.
  auto r = lookup(make(server, kConf + "options single-request\n", k), "www.test");
  ASSERT_TRUE(r);
  // Loopback, reached from itself, comes first, then the two global IPv4 addresses. The IPv6
  // address has no source and goes last.
  EXPECT_EQ(r->addrs, (Strings{"127.0.0.1", "192.0.2.1", "192.0.2.3", "2001:db8::1"}));
}

TEST_F(DnsLookup, SystemFilesReadAgainAfterFiveSeconds) {
  FakeServer server(io_, [](const SeenQuery& q) { return reply(q, {.rcode = 2}); });
  auto b = make(server, kConf + "options attempts:1\n", knobs(), "192.0.2.7 old.test\n");
  // Counts the tries of one failing lookup. Each try sends an A and an AAAA query, hence the
  // division by two, and only the growth of seen() is used because the server keeps all earlier
  // queries.
  auto tries = [&] {
    auto before = server.seen().size();
    EXPECT_FALSE(lookup(b, "www.test"));
    return (server.seen().size() - before) / 2;
  };
  EXPECT_EQ(tries(), 1u);
  EXPECT_TRUE(lookup(b, "old.test"));

  write("resolv.conf", kConf + "options attempts:3\n");
  // Any time other than the one the file had when first read will do. The later rewrite is set to
  // the same 1000 again, so that it looks unchanged.
  touch("resolv.conf", 1000);
  write("hosts", "192.0.2.8 new.test\n");
  touch("hosts", 1000);
  clock_ += 4s;
  EXPECT_EQ(tries(), 1u) << "checked at most every 5 s";
  EXPECT_TRUE(lookup(b, "old.test"));
  // Six seconds have now passed since the files were read. The check at four seconds must not have
  // restarted the wait.
  clock_ += 2s;
  EXPECT_EQ(tries(), 3u);
  auto r = lookup(b, "new.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addrs, Strings{"192.0.2.8"});
  // The name is gone from the hosts file, so it goes to the server, which fails every query.
  EXPECT_FALSE(lookup(b, "old.test"));

  // Unchanged modification time: not read again even after 5 s.
  write("resolv.conf", kConf + "options attempts:2\n");
  touch("resolv.conf", 1000);
  clock_ += 6s;
  EXPECT_EQ(tries(), 3u);
  // Removed: back to the defaults (two entries, two attempts).
  std::filesystem::remove(path("resolv.conf"));
  // Two entries with two attempts each give the four tries expected next.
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
    // The coroutine body does not start until io_ runs below. By then the temporary context is
    // destroyed, so the awaitable must hold its own copies.
    asio::co_spawn(io_, b->Lookup(Context::with_timeout(io_.get_executor(), 1h), host),
                   [&](std::exception_ptr, Result<Addresses> r) {
                     got = std::move(r);
                     // The server's loops always have an operation waiting, so run() would not
                     // return without this stop.
                     io_.stop();
                   });
    // Overwrites the text before it is destroyed, so that a reference kept to it would show up as
    // a wrong name.
    host.assign(64, 'x');
  }
  io_.restart();
  io_.run();
  // An empty got means the handler never ran; an error inside it means the lookup itself failed.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "www.test");
  EXPECT_EQ((*got)->addrs, (Strings{"2001:db8::1", "192.0.2.1"}));
}

TEST_F(DnsLookup, ManyLookupsAtOnce) {
  FakeServer server(io_, answer);
  auto b = make(server, kConf, knobs());
  constexpr int kLookups = 40;
  // Sized in advance, because each coroutine keeps a pointer to its element and growing the vector
  // would move them.
  std::vector<Result<Addresses>> results(kLookups);
  int left = kLookups;
  for (int i = 0; i < kLookups; ++i) {
    // The lambda object is gone before its coroutine ends, so everything is passed as parameters,
    // which live in the coroutine frame, and nothing is captured.
    asio::co_spawn(io_, [](std::shared_ptr<Base> b, std::string host, Result<Addresses>* out, int* left, asio::io_context* io) -> awaitable<void> {
      *out = co_await b->Lookup(Context::background(), host);
      // Only the last of the 40 to finish stops the context; an earlier stop would leave results
      // unfilled. A plain int is enough, as one thread runs them all.
      if (--*left == 0) io->stop();
    }(b, "n" + std::to_string(i) + ".test", &results[i], &left, &io_), asio::detached);
  }
  io_.run();
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addrs, (Strings{"2001:db8::1", "192.0.2.1"}));
  }
  // Exactly 80 queries, one A and one AAAA per name, so no lookup needed a second try either.
  EXPECT_EQ(server.seen().size(), 2u * kLookups) << "answers are never cached";
}

}  // namespace
}  // namespace peerexit::dns
