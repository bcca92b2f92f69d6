// Lookups against a scripted server on 127.0.0.1: tries and server
// entries, the transports and their errors, and the limits on a lookup.
#include <filesystem>
#include <functional>
#include <optional>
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

// Runs lookups against a FakeServer on the fixture's io_ and judges them by the error text and by
// the queries the server recorded. The nameserver entries of the configuration decide how many
// tries are made and which entry an error names, while the traffic of them all goes to the one
// address given to make. A handler that returns an empty Action sends no reply, so such a try ends
// only by a limit or by the context. In the table tests each case has a server of its own, so its
// counts start at zero. Two tests differ: one dials a full TCP listener, one calls exchange
// directly.
TEST_F(DnsLookup, TriesAreAttemptsTimesServerEntries) {
  struct Case {
    const char* what;
    std::optional<std::string> conf;  // nullopt: no file
    // Counted per record type, since A and AAAA are separate queries: three entries with one
    // attempt give 3, two default entries with two attempts give 4.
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
    // An earlier case has left its file in the fixture's directory, and it would be read in place
    // of the defaults.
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
    // Response code 2, server failure, fails a try at once, so the next entry is asked without
    // waiting for a limit.
    FakeServer server(io_, [](const SeenQuery& q) { return reply(q, {.rcode = 2}); });
    auto r = lookup(make(server, conf + rotate + "\n", knobs()), "www.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "lookup www.test on " + std::string(entry) + ": server misbehaving");
  }
}

TEST_F(DnsLookup, TransportErrorsNameTheOperation) {
  struct Case {
    const char* what;
    FakeServer::Options where;
    std::string options;
    std::string prefix, suffix;
  };
  // Connecting a UDP socket sends nothing, so a closed port shows up only at the read; TCP learns
  // of it while connecting.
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
  // The truncated UDP reply has no answers, so this one A query over TCP shows that the lookup
  // asked again there, at the same bracketed address.
  EXPECT_EQ(server.count(true, "www.test.", A), 1);
}

TEST_F(DnsLookup, ConnectLimitBoundsTcpConnect) {
  // A listener whose accept queue is full drops further SYNs, so a connect
  // to it hangs until our limit ends it.
  asio::ip::tcp::acceptor full(io_, asio::ip::tcp::v4());
  full.bind({asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  const auto ep = full.local_endpoint();
  // The sockets must outlive the lookup: closing one would drop its connect and could free room in
  // the queue.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<asio::ip::tcp::socket>(io_));
    fillers.back()->async_connect(ep, [](error_code) {});
  }
  write("resolv.conf", kConf + "options use-vc attempts:1\n");
  write("hosts", "");
  // Built without make, as there is no FakeServer to take an address from. The try limit of an
  // hour leaves the 50 ms connect limit as the one that can give the expected i/o timeout.
  auto b = NewBase(io_.get_executor(), "127.0.0.1:" + std::to_string(ep.port()), 50ms,
                   Files{path("resolv.conf"), path("hosts")}, knobs(1h));
  // Only a safety net: a broken limit shows as "operation was canceled".
  auto ctx = Context::with_cancel(io_.get_executor());
  asio::steady_timer net(io_, 30s);
  // A canceled wait also calls this handler, with ec set; only a real expiry may end ctx.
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
  // One name, one entry and one attempt leave one A and one AAAA query.
  EXPECT_EQ(server.seen().size(), 2u);
}

TEST_F(DnsLookup, UnwritableNamesAreNotSent) {
  FakeServer server(io_, answer);
  for (std::string name : {std::string("www.a..b."), std::string(64, 'x') + ".test."}) {
    Result<Reply> r;
    // State goes in as parameters, not captures: parameters are kept in the coroutine frame, while
    // the lambda object is gone before run() starts the body.
    asio::co_spawn(io_, [](Context ctx, Dialer d, Question q, Result<Reply>* out, asio::io_context* io) -> awaitable<void> {
      *out = co_await exchange(ctx, d, q, 1s, false);
      io->stop();
    }(Context::background(), Dialer{server.address(), 1s}, Question{name, A, kClassIN}, &r, &io_), asio::detached);
    // The stop() of the pass before leaves io_ stopped, and run() would then return at once.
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
    // A factory, not a Context, so that the 50 ms start when the case runs and not when the table
    // is built.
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
         // The handler holds the timer so that it outlives this function. Otherwise its
         // destruction would cancel the wait, and the handler, which ignores the error code, would
         // cancel ctx at once.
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
    // The port is known only once the case's server exists, so the table holds a marker for it.
    if (auto p = suffix.find("PORT"); p != std::string::npos) {
      suffix.replace(p, 4, std::to_string(server.port()));
    }
    EXPECT_THAT(r.error().text(), StartsWith("lookup www.test on " + kEntry + ": "));
    EXPECT_THAT(r.error().text(), EndsWith(suffix));
    // Two attempts are the default, so a count of 1 shows that the second was not sent, and 0 that
    // not even the first was.
    for (auto type : {A, AAAA}) EXPECT_EQ(server.count(false, "www.test.", type), c.queries);
  }
}

}  // namespace
}  // namespace peerexit::dns
