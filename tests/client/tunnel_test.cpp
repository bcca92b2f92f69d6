// The CONNECT tunnel over in-memory streams: the stream to the server and
// the connection to the target are both memory pipes, so each side's
// behaviour (idle, closing first, failing) is scripted exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "client/proxy.hpp"
#include "limits/household.hpp"
#include "metrics/stats.hpp"
#include "log_capture.hpp"
#include "proxy_fixture.hpp"
#include "util/errors.hpp"

namespace peerexit::client {
namespace {

using peerexit::testing::LogCapture;
using peerexit::testing::PipeDialer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string kConnect = "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n";

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 10)) & 0xff);
  return s;
}

// What one side does once the tunnel is up: send, then read `expect`
// bytes, then end its data (half or whole).
struct Script {
  std::string send;
  std::size_t expect = 0;
  enum End { none, half, whole } end = none;
  bool send_after_read = false;
  std::string got;
};

awaitable<void> read_n(ByteStream* s, std::size_t n, std::string* out) {
  std::vector<char> buf(64 * 1024);
  while (out->size() < n) {
    error_code ec;
    std::size_t got = co_await s->read_some(asio::buffer(buf.data(), std::min(buf.size(), n - out->size())), ec);
    out->append(buf.data(), got);
    if (ec) co_return;
  }
}

awaitable<void> send(ByteStream* s, std::string data) {
  error_code ec;
  if (!data.empty()) co_await s->write_all(asio::buffer(data), ec);
}

awaitable<void> read_then_flag(ByteStream* s, std::size_t n, std::string* out, bool* done) {
  co_await read_n(s, n, out);
  *done = true;
}

// Reads while it sends (both sides may be pushing megabytes), and ends its
// data only once both are done.
awaitable<void> play(ByteStream* s, Script* sc) {
  auto ex = co_await asio::this_coro::executor;
  bool read_done = false;
  if (sc->send_after_read || sc->expect == 0) {
    co_await read_n(s, sc->expect, &sc->got);
    read_done = true;
  } else {
    asio::co_spawn(ex, read_then_flag(s, sc->expect, &sc->got, &read_done), asio::detached);
  }
  co_await send(s, sc->send);
  asio::steady_timer t(ex);
  while (!read_done) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(use_awaitable);
  }
  if (sc->end == Script::half) static_cast<MemoryPipeEnd*>(s)->close_write();
  if (sc->end == Script::whole) s->close();
}

awaitable<void> server_side(ByteStream* s, std::string request, std::string* reply, Script* sc) {
  error_code ec;
  co_await s->write_all(asio::buffer(request), ec);
  co_await read_n(s, kReply.size(), reply);
  if (sc) co_await play(s, sc);
}

// The target's end exists once the tunnel has dialled.
awaitable<void> target_side(PipeDialer* d, Script* sc) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!d->target && !d->dial_error) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(use_awaitable);
  }
  if (d->target) co_await play(d->target.get(), sc);
}

awaitable<void> handler(p2p::StreamPtr s, const Config* cfg, log::Logger* logger, bool* returned) {
  co_await proxyProtocol(std::move(s), *cfg, *logger);
  *returned = true;
}

struct TunnelRun {
  std::string reply;
  Script server, target;
  bool returned = false;
  int closes = 0;
  std::vector<std::string> writes;
  std::vector<std::string> logs;
};

// Runs one tunnel to completion; a watchdog fails the test instead of
// hanging when something never ends.
void run_tunnel(TunnelRun& r, std::int64_t copyBuffer, std::chrono::nanoseconds copyTimeout,
               std::function<void(asio::io_context&, PipeDialer&, testing::PipeStream&)> setup = {},
               const std::string& request = kConnect, double rate_limit = 0) {
  asio::io_context io;
  LogCapture logs;
  auto d = std::make_shared<PipeDialer>(io.get_executor());
  Config cfg;
  cfg.Dialer = d;
  cfg.CopyBuffer = copyBuffer;
  cfg.CopyTimeout = copyTimeout;
  LogCapture limit_logs;
  if (rate_limit > 0) {
    limits::Settings ls;
    ls.rate = rate_limit;
    cfg.Limits = *limits::Household::make(io.get_executor(), ls, limit_logs.shared());
  }
  auto pair = testing::make_stream_pair(io.get_executor());
  if (setup) setup(io, *d, *pair.agent);
  asio::co_spawn(io, handler(pair.agent, &cfg, &logs.logger(), &r.returned), asio::detached);
  asio::co_spawn(io, server_side(pair.server.get(), request, &r.reply, &r.server), asio::detached);
  asio::co_spawn(io, target_side(d.get(), &r.target), asio::detached);
  asio::steady_timer watchdog(io, std::chrono::seconds(20));
  watchdog.async_wait([&](error_code ec) {
    if (!ec) io.stop();
  });
  while (!r.returned && !io.stopped()) io.run_one();
  // Let the copy tasks finish their last steps.
  watchdog.cancel();
  io.restart();
  io.poll();
  r.closes = pair.agent->closes;
  r.writes = pair.agent->writes;
  r.logs = logs.lines();
  if (!d->dials.empty()) {
    EXPECT_EQ(d->dials[0].host, "example.com");
    EXPECT_EQ(d->dials[0].port, "443");
  }
}

TEST(ServeHTTPS, CarriesBothDirectionsIntact) {
  for (std::int64_t buffer : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{16384}}) {
    SCOPED_TRACE(buffer);
    TunnelRun r;
    const std::string up = pattern(3 << 20, 1), down = pattern(2 << 20, 2);
    r.server = {up, down.size(), Script::half};
    r.target = {down, up.size(), Script::whole};
    run_tunnel(r, buffer, std::chrono::nanoseconds(0));
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.reply, kReply);
    ASSERT_GE(r.writes.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(r.writes.begin(), r.writes.begin() + 4),
                ElementsAre("HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "Content-Length: 0\r\n", "\r\n"));
    EXPECT_TRUE(r.server.got == down) << r.server.got.size();
    EXPECT_TRUE(r.target.got == up) << r.target.got.size();
    EXPECT_EQ(r.closes, 0);  // the stream stays open after a tunnel
    EXPECT_THAT(r.logs, IsEmpty());
  }
}

// Under a rate limit whose grants (5000 bytes) are below the copy buffer,
// each read asks for no more than its grant: the bytes still arrive whole
// and in order, and each direction is counted once.
TEST(ServeHTTPS, RateLimitedTunnelCarriesAndCountsEveryByte) {
  TunnelRun r;
  const std::string up = pattern(60000, 3), down = pattern(80000, 4);
  r.server = {up, down.size(), Script::half, false, {}};
  r.target = {down, up.size(), Script::whole, false, {}};
  const auto before = metrics::stats().snapshot();
  run_tunnel(r, 16384, std::chrono::nanoseconds(0), {}, kConnect, 50'000);
  const auto after = metrics::stats().snapshot();
  EXPECT_TRUE(r.returned);
  EXPECT_TRUE(r.server.got == down) << r.server.got.size();
  EXPECT_TRUE(r.target.got == up) << r.target.got.size();
  EXPECT_EQ(after.bytes_to_target - before.bytes_to_target, up.size());
  EXPECT_EQ(after.bytes_from_target - before.bytes_from_target, down.size());
  EXPECT_THAT(r.logs, IsEmpty());
}

TEST(ServeHTTPS, DirectionsEnd) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    Script server, target;
  };
  const Case cases[] = {
      // Each side sends once and then idles: after the first read returned,
      // 30 ms without data end each direction.
      {"idle limit after the first read", milliseconds(30), {"up", 2}, {"down", 4}},
      // One pass per direction, then each ends on its own.
      {"negative limit: one pass", milliseconds(-1), {"up", 4}, {"down", 2}},
      // The target ends first; the server's next bytes fail to reach it.
      {"target closes first", milliseconds(0), {"late", 3, Script::none, true}, {"bye", 0, Script::whole}},
      // The server ends its side first; the target goes on until it ends.
      {"server ends first", milliseconds(0), {"", 5, Script::half}, {"hello", 0, Script::whole}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRun r;
    r.server = c.server;
    r.target = c.target;
    run_tunnel(r, 16384, c.timeout);
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.reply, kReply);
    EXPECT_EQ(r.server.got, c.target.send.substr(0, c.server.expect));
    EXPECT_EQ(r.closes, 0);
    EXPECT_THAT(r.logs, IsEmpty());
  }
}

TEST(ServeHTTPS, BytesBehindTheRequestReachTheTargetFirst) {
  // Sent in the same write as the head: the intake's read took them in.
  TunnelRun r;
  r.server = {"after", 0, Script::half};
  r.target = {"", 10, Script::whole};
  run_tunnel(r, 16384, std::chrono::milliseconds(0), {}, kConnect + "early");
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.target.got, "earlyafter");
}

awaitable<void> send_then_end(MemoryPipeEnd* s, std::string data, bool end) {
  error_code ec;
  co_await s->write_all(asio::buffer(data), ec);
  if (end) s->close_write();
}

awaitable<void> read_to_end(ByteStream* s, std::string* out, error_code* end) {
  std::vector<char> buf(4096);
  for (;;) {
    std::size_t n = co_await s->read_some(asio::buffer(buf), *end);
    out->append(buf.data(), n);
    if (*end) co_return;
  }
}

// The target's end of data reaches the server as the stream's end (FIN):
// whether the server's side is still open or already ended, and also when
// the target closes without having sent anything.
TEST(ServeHTTPS, TheTargetsEndReachesTheServer) {
  struct Case {
    const char* name;
    std::string down;
    bool server_ends_first;
  };
  const Case cases[] = {
      {"server's side open", pattern(300 << 10, 3), false},
      {"server's side ended right after the head", pattern(300 << 10, 4), true},
      {"target sends nothing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LogCapture logs;
    auto d = std::make_shared<PipeDialer>(io.get_executor());
    Config cfg;
    cfg.Dialer = d;
    cfg.CopyBuffer = 16384;
    auto pair = testing::make_stream_pair(io.get_executor());
    bool returned = false;
    asio::co_spawn(io, handler(pair.agent, &cfg, &logs.logger(), &returned), asio::detached);
    auto& server = static_cast<MemoryPipeEnd&>(*pair.server);
    asio::co_spawn(io, send_then_end(&server, kConnect, c.server_ends_first), asio::detached);
    Script target{c.down, 0, Script::whole, false, {}};
    asio::co_spawn(io, target_side(d.get(), &target), asio::detached);
    std::string got;
    error_code end;
    asio::co_spawn(io, read_to_end(&server, &got, &end), asio::detached);
    asio::steady_timer watchdog(io, std::chrono::seconds(20));
    watchdog.async_wait([&](error_code e) {
      if (!e) io.stop();
    });
    while (!end && !io.stopped()) io.run_one();
    watchdog.cancel();
    EXPECT_EQ(end, make_error_code(errc::eof));
    EXPECT_TRUE(got == std::string(kReply) + c.down) << got.size();
    // FIN, not close: the stream's reading side stays open.
    EXPECT_EQ(pair.agent->closes, 0);
  }
}

// A reset from the server ends the tunnel at once, also while the target
// is silent and also after the server's side had ended (nobody reads the
// stream then): the target's connection is closed and the handler returns.
TEST(ServeHTTPS, AResetStreamClosesTheTarget) {
  for (bool ended_first : {false, true}) {
    SCOPED_TRACE(ended_first ? "server's side ended first" : "server's side open");
    asio::io_context io;
    LogCapture logs;
    auto d = std::make_shared<PipeDialer>(io.get_executor());
    Config cfg;
    cfg.Dialer = d;
    cfg.CopyBuffer = 16384;
    auto pair = testing::make_stream_pair(io.get_executor());
    bool returned = false;
    asio::co_spawn(io, handler(pair.agent, &cfg, &logs.logger(), &returned), asio::detached);
    auto& server = static_cast<MemoryPipeEnd&>(*pair.server);
    asio::co_spawn(io, send_then_end(&server, kConnect, ended_first), asio::detached);
    std::string reply;
    asio::co_spawn(io, read_n(&server, kReply.size(), &reply), asio::detached);
    asio::steady_timer watchdog(io, std::chrono::seconds(20));
    watchdog.async_wait([&](error_code e) {
      if (!e) io.stop();
    });
    while (reply.size() < kReply.size() && !io.stopped()) io.run_one();
    ASSERT_EQ(reply, kReply);
    ASSERT_TRUE(d->target);
    // Let the tunnel settle: with the server's side ended, the direction
    // from the stream is over before the reset comes.
    io.poll();
    ASSERT_FALSE(returned);
    testing::server_reset(pair);
    std::string target_got;
    error_code target_end;
    asio::co_spawn(io, read_to_end(d->target.get(), &target_got, &target_end), asio::detached);
    while ((!returned || !target_end) && !io.stopped()) io.run_one();
    watchdog.cancel();
    EXPECT_TRUE(returned);
    EXPECT_EQ(target_end, make_error_code(errc::eof));
    EXPECT_EQ(target_got, "");
    EXPECT_THAT(logs.lines(), IsEmpty());
  }
}

TEST(ServeHTTPS, Failures) {
  struct Case {
    const char* name;
    std::function<void(asio::io_context&, PipeDialer&, testing::PipeStream&)> setup;
    std::string log;
  };
  const Case cases[] = {
      {"dial fails: no reply, stream closed",
       [](asio::io_context&, PipeDialer& d, testing::PipeStream&) { d.dial_error = "dial tcp 192.0.2.1:443: boom"; },
       R"({"level":"error","msg":"failed to dial the host","error":"dial tcp 192.0.2.1:443: boom","host":"example.com:443"})"},
      {"reply cannot be written",
       [](asio::io_context&, PipeDialer&, testing::PipeStream& s) {
         // The intake's read succeeds, the first write of the reply fails.
         static_cast<MemoryPipeEnd&>(s.inner()).fail_after(1, make_error_code(errc::reset));
       },
       R"({"level":"error","msg":"failed to connect to the host","connected":false,"error":"stream reset","host":"example.com:443"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelRun r;
    run_tunnel(r, 16384, std::chrono::milliseconds(0), c.setup);
    EXPECT_TRUE(r.returned);
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(r.closes, 1);
    EXPECT_THAT(r.logs, ElementsAre(c.log));
  }
}

}  // namespace
}  // namespace peerexit::client
