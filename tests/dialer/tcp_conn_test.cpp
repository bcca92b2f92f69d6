// TCP connections to targets: read deadlines, writes that outlive a read
// deadline's cancel, bulk data both ways, keep-alive settings, close.
#include "dialer/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "util/errors.hpp"

namespace peerexit::dialer {
namespace {

using asio::ip::tcp;

struct Pair {
  std::unique_ptr<ByteStream> conn;
  tcp::socket server;
};

Pair connect_pair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::unique_ptr<ByteStream> conn;
  DialOptions loopback;
  loopback.policy.allow_private = true;
  auto connect = connect_tcp(acceptor.local_endpoint(), loopback, SteadyClock::time_point::max());
  asio::co_spawn(io, std::move(connect), [&](std::exception_ptr, Result<std::unique_ptr<ByteStream>> r) {
    if (r) conn = std::move(*r);
  });
  tcp::socket server(io);
  acceptor.async_accept(server, [](error_code) {});
  io.run();
  io.restart();
  return {std::move(conn), std::move(server)};
}

awaitable<void> read_once(ByteStream* c, error_code* out) {
  char buf[16];
  co_await c->read_some(asio::buffer(buf), *out);
}

awaitable<void> write_all(ByteStream* c, std::size_t n, error_code* out) {
  std::string data(n, 'w');
  co_await c->write_all(asio::buffer(data), *out);
}

awaitable<void> slow_reader(tcp::socket* s, std::chrono::milliseconds wait, std::size_t* got) {
  asio::steady_timer t(s->get_executor(), wait);
  co_await t.async_wait(use_awaitable);
  std::vector<char> buf(1 << 16);
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    *got += n;
    if (ec) co_return;
  }
}

TEST(TcpConn, ReadDeadlineLeavesWritesAlone) {
  asio::io_context io;
  auto p = connect_pair(io);
  ASSERT_TRUE(p.conn);
  // The read times out while a large write is stuck behind a peer that
  // does not read yet; the write must still deliver every byte.
  const std::size_t n = 8 << 20;
  error_code read_ec, write_ec;
  std::size_t got = 0;
  p.conn->set_read_deadline(SteadyClock::now() + std::chrono::milliseconds(20));
  asio::co_spawn(io, read_once(p.conn.get(), &read_ec), asio::detached);
  asio::co_spawn(io, write_all(p.conn.get(), n, &write_ec), asio::detached);
  asio::co_spawn(io, slow_reader(&p.server, std::chrono::milliseconds(100), &got), asio::detached);
  while (!write_ec && got < n) {
    if (io.run_one() == 0) break;
  }
  EXPECT_EQ(read_ec, make_error_code(errc::timeout));
  EXPECT_FALSE(write_ec) << write_ec.message();
  // Our close lets the reader see the end.
  p.conn->close();
  io.run();
  EXPECT_EQ(got, n);

  // A deadline in the past fails the next read at once; max() removes it.
  error_code ec;
  p.conn->set_read_deadline(SteadyClock::time_point::max());
  io.restart();
  asio::co_spawn(io, read_once(p.conn.get(), &ec), asio::detached);
  io.run();
  EXPECT_EQ(ec, make_error_code(errc::closed));
}

// The target side of a tunnel: echoes what it reads until the end.
awaitable<void> echo(tcp::socket* s) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*s, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  error_code ignored;
  s->shutdown(tcp::socket::shutdown_send, ignored);
}

TEST(TcpConn, BulkBothWaysArrivesWhole) {
  asio::io_context io;
  auto p = connect_pair(io);
  ASSERT_TRUE(p.conn);
  // A tunnel's two copy loops with their 16 KiB buffers against an echo:
  // reads and writes switch between going on at once and waiting, and
  // what comes back must be every byte, in order.
  std::string sent(8 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  std::string got;
  error_code write_ec, read_ec;
  bool done = false;
  auto writer = [&]() -> awaitable<void> {
    for (std::size_t at = 0; at < sent.size() && !write_ec; at += 16384)
      co_await p.conn->write_all(asio::buffer(sent.data() + at, 16384), write_ec);
  };
  auto reader = [&]() -> awaitable<void> {
    std::vector<char> buf(16384);
    while (got.size() < sent.size()) {
      std::size_t n = co_await p.conn->read_some(asio::buffer(buf), read_ec);
      got.append(buf.data(), n);
      if (read_ec) break;
    }
    done = true;
  };
  asio::co_spawn(io, echo(&p.server), asio::detached);
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, reader(), asio::detached);
  while (!done && io.run_one() > 0) {
  }
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size() << " bytes";
}

// Other work on the loop: counts its turns.
awaitable<void> bystander(const bool* stop, std::size_t* turns) {
  auto ex = co_await asio::this_coro::executor;
  while (!*stop) {
    ++*turns;
    co_await asio::post(ex, use_awaitable);
  }
}

TEST(TcpConn, BusyConnectionLetsOthersRun) {
  asio::io_context io;
  auto p = connect_pair(io);
  ASSERT_TRUE(p.conn);
  // Small reads that always find data waiting, then small writes the
  // socket always takes: hundreds of each could go on without a wait.
  p.server.non_blocking(true);
  const std::string chunk(1024, 'r');
  std::size_t queued = 0;
  for (error_code ec; !ec;) queued += p.server.write_some(asio::buffer(chunk), ec);
  ASSERT_GT(queued, 64 * chunk.size());
  bool done = false;
  std::size_t turns = 0, most_between_turns = 0, read = 0;
  auto busy = [&]() -> awaitable<void> {
    std::size_t since = 0, seen = 0;
    auto note = [&] {
      since = turns == seen ? since + 1 : 0;
      seen = turns;
      most_between_turns = std::max(most_between_turns, since);
    };
    char buf[1024];
    for (error_code ec; read < queued && !ec; note()) read += co_await p.conn->read_some(asio::buffer(buf), ec);
    for (int i = 0; i < 64; ++i, note()) {
      error_code ec;
      co_await p.conn->write_all(asio::buffer(chunk), ec);
      if (ec) break;
    }
    done = true;
  };
  asio::co_spawn(io, bystander(&done, &turns), asio::detached);
  asio::co_spawn(io, busy(), asio::detached);
  while (!done && io.run_one() > 0) {
  }
  EXPECT_EQ(read, queued);
  EXPECT_LE(most_between_turns, 32u);
}

TEST(TcpConn, KeepAliveEvery15SecondsAndNoDelay) {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  set_target_options(s);
  int on = 0, idle = 0, intvl = 0, nodelay = 0;
  socklen_t len = sizeof(int);
  getsockopt(s.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  getsockopt(s.native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  getsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  getsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 15);
  EXPECT_EQ(intvl, 15);
  EXPECT_EQ(nodelay, 1);
}

TEST(TcpConn, EndOfDataAndErrors) {
  asio::io_context io;
  auto p = connect_pair(io);
  ASSERT_TRUE(p.conn);
  p.server.close();
  error_code ec;
  asio::co_spawn(io, read_once(p.conn.get(), &ec), asio::detached);
  io.run();
  EXPECT_EQ(ec, make_error_code(errc::eof));
  EXPECT_EQ(dial_error_text("[::1]:443", asio::error::connection_refused),
            "dial tcp [::1]:443: connect: connection refused");
}

}  // namespace
}  // namespace peerexit::dialer
