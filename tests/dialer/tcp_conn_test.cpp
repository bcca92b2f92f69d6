// TCP connections to targets: read deadlines, writes that outlive a read
// deadline's cancel, keep-alive settings, close.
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
