// Two sessions, client and server, over one in-memory connection.
#include <gtest/gtest.h>

#include "p2p/yamux/session.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::p2p::yamux {
namespace {

// A zero interval turns the keep-alive off. Unlike quiet_config(), this leaves measure_rtt at its
// default.
Config pair_config() {
  Config c;
  c.keepalive_interval = Config::Clock::duration::zero();
  return c;
}

// The product alone repeats every 256 bytes, so the i >> 13 term shifts the values by one each 8
// KiB and tells such blocks apart. With seed 1, byte 0 is 7, byte 1 is 131 + 7 = 138 and byte 8192
// is 7 + 1 = 8. Seeds below 256 give different bytes at the same offset, so data that lands on the
// wrong stream shows.
char pattern(std::uint64_t i, std::uint32_t seed) { return static_cast<char>((i * 131 + seed * 7 + (i >> 13)) & 0xff); }

// Coroutines share this through a plain pointer. One thread runs the io_context, so no locks are
// needed, but the object must outlive io.run().
struct Totals {
  int streams_done = 0;
  int failures = 0;
  std::uint64_t bytes = 0;
};

awaitable<void> send_pattern(StreamPtr s, std::uint64_t total, std::uint32_t seed, std::size_t chunk, Totals* t) {
  std::string buf(chunk, '\0');
  for (std::uint64_t off = 0; off < total;) {
    // The last chunk is shorter: 307200 bytes in chunks of 70000 make four full ones and one of
    // 27200.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - off));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(off + i, seed);
    error_code ec;
    co_await s->write_all(asio::buffer(buf.data(), n), ec);
    if (ec) {
      ++t->failures;
      co_return;
    }
    off += n;
  }
  // The FIN is what ends check_pattern() at the other end, which reads until EOF and not until a
  // count is reached.
  s->close_write();
}

// Reads until EOF and checks every byte against the pattern.
awaitable<bool> check_pattern(StreamPtr s, std::uint64_t total, std::uint32_t seed, Totals* t) {
  std::string buf(50000, '\0');
  std::uint64_t got = 0;
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != pattern(got + i, seed)) {
        ADD_FAILURE() << "byte " << (got + i) << " differs";
        co_return false;
      }
    }
    // Bytes are checked and counted before ec is looked at, so data that comes together with an
    // error still counts.
    got += n;
    t->bytes += n;
    if (ec) {
      EXPECT_EQ(ec, make_error_code(errc::eof));
      EXPECT_EQ(got, total);
      co_return ec == errc::eof && got == total;
    }
  }
}

// The seed is fixed at 1 and must match the one the sender uses. Closing both sessions at the end
// lets io.run() run out of work and return.
awaitable<void> receive_one(StreamPtr s, std::uint64_t total, Totals* t, std::shared_ptr<Session> a,
                            std::shared_ptr<Session> b) {
  bool ok = co_await check_pattern(s, total, 1, t);
  if (!ok) ++t->failures;
  ++t->streams_done;
  s->close();
  a->close();
  b->close();
}

TEST(YamuxPair, SixtyFourMebibytesThroughOneStream) {
  asio::io_context io;
  auto [x, y] = make_memory_pipe(io.get_executor(), 256 * 1024);
  auto client = Session::make(std::move(x), true, pair_config());
  auto server = Session::make(std::move(y), false, pair_config());
  constexpr std::uint64_t kTotal = 64ull * 1024 * 1024;
  Totals t;
  server->set_accept_handler([&](StreamPtr s) {
    asio::co_spawn(io, receive_one(std::move(s), kTotal, &t, client, server), asio::detached);
  });
  client->start();
  server->start();
  // The lambda object is gone once this statement ends, while its coroutine runs later. It
  // therefore captures nothing and takes client and t as parameters, which live in the coroutine's
  // frame.
  asio::co_spawn(io, [](std::shared_ptr<Session> c, Totals* t) -> awaitable<void> {
    auto s = co_await c->open_stream();
    if (!s) {
      ++t->failures;
      co_return;
    }
    co_await send_pattern(*s, kTotal, 1, 1 << 20, t);
  }(client, &t), asio::detached);
  io.run();
  EXPECT_EQ(t.failures, 0);
  EXPECT_EQ(t.streams_done, 1);
  EXPECT_EQ(t.bytes, kTotal);
}

// Server side: echo everything back, then FIN.
awaitable<void> echo(StreamPtr s) {
  std::string buf(40000, '\0');
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    // Bytes read are echoed before ec is tested, so a last piece that arrives with EOF is not
    // lost.
    if (n > 0) {
      error_code wec;
      co_await s->write_all(asio::buffer(buf.data(), n), wec);
      if (wec) break;
    }
    if (ec) break;
  }
  s->close_write();
}

awaitable<void> round_trip(std::shared_ptr<Session> c, std::uint32_t seed, std::uint64_t total, Totals* t,
                           int streams, std::shared_ptr<Session> server) {
  auto s = co_await c->open_stream();
  if (!s) {
    ++t->failures;
    co_return;
  }
  // Write and read at once: the echo needs us to read while we still write.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, send_pattern(*s, total, seed, 70000, t), asio::detached);
  bool ok = co_await check_pattern(*s, total, seed, t);
  if (!ok) ++t->failures;
  // The last stream to finish closes both sessions. Closing earlier would cut off streams still in
  // flight.
  if (++t->streams_done == streams) {
    c->close();
    server->close();
  }
}

TEST(YamuxPair, HundredStreamsAtOnceStayIntact) {
  asio::io_context io;
  auto [x, y] = make_memory_pipe(io.get_executor(), 64 * 1024);
  auto client = Session::make(std::move(x), true, pair_config());
  auto server = Session::make(std::move(y), false, pair_config());
  server->set_accept_handler([&](StreamPtr s) { asio::co_spawn(io, echo(std::move(s)), asio::detached); });
  std::optional<Error> client_end;
  client->set_closed_handler([&](const Error& e) { client_end = e; });
  client->start();
  server->start();
  constexpr int kStreams = 100;
  constexpr std::uint64_t kEach = 300 * 1024;  // more than one window each way
  Totals t;
  for (int i = 0; i < kStreams; ++i)
    asio::co_spawn(io, round_trip(client, static_cast<std::uint32_t>(i + 1), kEach, &t, kStreams, server), asio::detached);
  io.run();
  EXPECT_EQ(t.failures, 0);
  EXPECT_EQ(t.streams_done, kStreams);
  // Only the client's check_pattern() adds to bytes, so each stream counts once, not once per
  // direction: 307200 * 100 = 30720000.
  EXPECT_EQ(t.bytes, kEach * kStreams);
  ASSERT_TRUE(client_end.has_value());
  EXPECT_EQ(client_end->text(), "session shutdown");
}

}  // namespace
}  // namespace peerexit::p2p::yamux
