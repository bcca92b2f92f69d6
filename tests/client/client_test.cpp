// The client's operations that need no server: construction failures, the
// errors of Connect, Listen on an ended context, Close while unconnected.
#include "client/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "support/run_to_end.hpp"

namespace peerexit::client {
namespace {

using peerexit::testing::run_to_end;

using namespace std::chrono_literals;
using peerexit::testing::LogCapture;

constexpr const char* kPeer = "12D3KooWHEha85qbAZh8xPGNa2JxK3KtaZBovCLZqzENRoi2yVFu";

// Enough for NewClient to succeed without any address, with a new key on each call. Tests append
// to the list, so what they add is what decides the outcome.
std::vector<Option> base_options() {
  return {WithPrivKey(crypto::PrivateKey::generate_ed25519().value()), WithConnectTimeout(2s),
          WithReadinessTicker(5s), WithAPIKey("abc")};
}

// Only for text known to parse: the result is unwrapped without a check.
multiaddr::Multiaddr addr(const std::string& text) { return multiaddr::Multiaddr::parse(text).value(); }

TEST(NewClient, Failures) {
  asio::io_context io;
  LogCapture logs;
  // Set by the option placed after the failing one. It stays false only if NewClient stops at the
  // first error instead of applying the rest.
  bool later_applied = false;
  struct Case {
    const char* name;
    std::vector<Option> options;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no private key", {WithAPIKey("abc")}, "private key not found"});
  auto bad_addr = base_options();
  // The address is well formed, but has no /p2p part to say which peer it belongs to. It is
  // refused at construction, before any Connect, and the error repeats it in full.
  bad_addr.push_back(WithAddress({addr("/ip4/127.0.0.1/tcp/1")}));
  cases.push_back({"address without its peer", bad_addr, "invalid p2p multiaddr: /ip4/127.0.0.1/tcp/1"});
  auto failing = base_options();
  failing.push_back([](Config&) -> Status { return fail("option failed"); });
  failing.push_back([&later_applied](Config&) -> Status {
    later_applied = true;
    return {};
  });
  cases.push_back({"the first failing option ends it", failing, "option failed"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewClient(io.get_executor(), logs.shared(), c.options);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.error);
  }
  EXPECT_FALSE(later_applied);
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty()) << "NewClient logs nothing";
}

TEST(Client, ConnectFailures) {
  // A bound, never listening port: connecting is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so bind picks a free one and getsockname reads back which. The
  // descriptor stays open through all the cases, which keeps the port from being handed to a
  // process that might listen on it.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string closed = "/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(sa.sin_port)) + "/p2p/" + kPeer;

  struct Case {
    const char* name;
    std::vector<multiaddr::Multiaddr> addresses;
    const Error& want;
  };
  // An empty list has its own error. A lone /p2p/ address does name a server, but gives nothing to
  // dial, so it ends like a refused connection, in ErrFailedConnect.
  const Case cases[] = {
      {"no servers", {}, ErrServersNotFound},
      {"no transport address", {addr(std::string("/p2p/") + kPeer)}, ErrFailedConnect},
      {"refused", {addr(closed)}, ErrFailedConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LogCapture logs;
    auto options = base_options();
    options.push_back(WithAddress(c.addresses));
    auto made = NewClient(io.get_executor(), logs.shared(), options);
    // All three lists pass construction, even the empty one; the failure belongs to Connect.
    ASSERT_TRUE(made) << made.error().text();
    auto& client = **made;
    auto r = run_to_end(io, client.Connect());
    ASSERT_FALSE(r);
    // The code is what identifies the error. The text must also match exactly, so no detail of the
    // refused attempt may be added to it.
    EXPECT_TRUE(r.error().is(c.want.code())) << r.error().text();
    EXPECT_EQ(r.error().text(), c.want.text());
    EXPECT_FALSE(client.Status());
    EXPECT_THAT(logs.lines(), ::testing::IsEmpty()) << "Connect logs nothing";
  }
  ::close(fd);
}

TEST(Client, ListenAndCloseWhileUnconnected) {
  asio::io_context io;
  LogCapture logs;
  auto made = NewClient(io.get_executor(), logs.shared(), base_options());
  ASSERT_TRUE(made) << made.error().text();
  auto& client = **made;

  // An ended context: Listen returns its error before the first heartbeat.
  auto ctx = Context::with_cancel(io.get_executor());
  ctx.cancel();
  // The client was never connected, yet the error is the context's: an ended context takes
  // precedence over the missing connection.
  auto listened = run_to_end(io, client.Listen(ctx));
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().text(), "context canceled");

  // Unconnected: Close does nothing, twice over.
  EXPECT_TRUE(client.Close());
  EXPECT_TRUE(client.Close());
  EXPECT_THAT(logs.lines(), ::testing::IsEmpty());
}

// Redials are spread over ±20 % of the period, in whole milliseconds, and
// do spread: a fleet that lost the same server must not come back at once.
TEST(ServerLink, JitterStaysWithinAFifthOfThePeriod) {
  // A fixed seed, so that a failure can be repeated.
  std::mt19937_64 rng(7);
  for (auto period : {std::chrono::nanoseconds(1s), std::chrono::nanoseconds(10s), std::chrono::nanoseconds(1ms),
                      std::chrono::nanoseconds(1h)}) {
    SCOPED_TRACE(period.count());
    std::set<std::int64_t> seen;
    for (int i = 0; i < 1000; ++i) {
      const auto d = jittered(period, rng);
      EXPECT_GE(d, period * 4 / 5);
      EXPECT_LE(d, period * 6 / 5);
      EXPECT_EQ(d % 1ms, 0ns);
      seen.insert(d.count());
    }
    // Short periods have no room to spread: for 1ms the bounds are 0.8ms and 1.2ms, and the only
    // whole millisecond between them is 1ms. For 1s they are 800ms and 1200ms, which leaves 401
    // possible values, so 1000 draws should easily give more than 100 different ones.
    if (period >= 1s) {
      EXPECT_GT(seen.size(), 100u);
    }
  }
}

TEST(Client, ErrorValuesKeepTheirTexts) {
  const std::pair<const Error*, const char*> cases[] = {
      {&ErrAlreadyConnected, "connection is already initialized"},
      {&ErrServersNotFound, "servers not found"},
      {&ErrFailedConnect, "failed to connect to any server"},
      {&ErrFailedDial, "failed to dial"},
      {&ErrNoInterfaces, "can't find any network interface suitable for data processing"},
  };
  for (auto [err, text] : cases) {
    EXPECT_EQ(err->text(), text);
    // Identity is by code: another error with the same text is not it.
    EXPECT_FALSE(Error(text).is(err->code()));
    // All 25 pairs are compared, and only an error paired with itself may match; two errors
    // sharing a code would fail here. The right-hand side compares addresses, not contents.
    for (auto [other, unused] : cases) EXPECT_EQ(err->is(other->code()), err == other) << text;
  }
}

}  // namespace
}  // namespace peerexit::client
