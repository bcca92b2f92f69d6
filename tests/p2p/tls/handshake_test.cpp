// The TLS handshake between our dialer and our listener side over loopback.
#include <gtest/gtest.h>

#include <optional>

#include "p2p/tls/transport.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p::tls {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Identity> identity(crypto::KeyType t) {
  auto k = t == crypto::KeyType::RSA ? crypto::PrivateKey::generate_rsa(2048) : crypto::PrivateKey::generate(t);
  auto id = Identity::make(*k);
  EXPECT_TRUE(id) << id.error().text();
  return *id;
}

struct Side {
  std::optional<Result<SecureConn>> conn;
  std::string received;
  error_code wrote;  // how writing ended
  error_code end;    // how reading ended
};

// Writes `greeting`, then reads until the peer's data ends.
awaitable<void> talk(Side* side, std::string greeting, bool close_first) {
  auto& s = *(*side->conn)->stream;
  error_code ec;
  if (close_first) {
    s.close();
    co_return;
  }
  co_await s.write_all(asio::buffer(greeting), side->wrote);
  s.tcp_socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  char buf[256];
  for (;;) {
    std::size_t n = co_await s.read_some(asio::buffer(buf), side->end);
    if (side->end) break;
    side->received.append(buf, n);
  }
}

awaitable<void> serve(asio::ip::tcp::acceptor* acc, std::shared_ptr<Identity> id, std::string muxer, Side* side,
                      bool hang_up) {
  auto sock = co_await acc->async_accept(use_awaitable);
  auto ctx = Context::with_timeout(acc->get_executor(), 10s);
  side->conn = co_await secure_inbound(ctx, std::move(sock), id, muxer);
  if (*side->conn) co_await talk(side, "from server", hang_up);
}

awaitable<void> dial(asio::ip::tcp::endpoint ep, std::shared_ptr<Identity> id, PeerId expected, Side* side) {
  asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(ep, use_awaitable);
  auto ctx = Context::with_timeout(sock.get_executor(), 10s);
  side->conn = co_await secure_outbound(ctx, std::move(sock), id, expected);
  if (*side->conn) co_await talk(side, "from client", false);
}

// The io_context outlives the connections it made (first member, last gone).
struct Outcome {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  Side server, client;
};

Outcome handshake(std::shared_ptr<Identity> server_id, std::shared_ptr<Identity> client_id, PeerId expected,
              std::string muxer, bool server_hangs_up = false) {
  Outcome r;
  auto& io = *r.io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(io, serve(&acc, server_id, muxer, &r.server, server_hangs_up), asio::detached);
  asio::co_spawn(io, dial(acc.local_endpoint(), client_id, expected, &r.client), asio::detached);
  io.run();
  return r;
}

class Handshake : public ::testing::TestWithParam<std::tuple<crypto::KeyType, const char*>> {};

// Both identify each other, agree on the muxer by ALPN (or on "libp2p",
// reported as ""), and the connection carries data both ways.
TEST_P(Handshake, AuthenticatesBothSidesAndCarriesData) {
  auto [type, muxer] = GetParam();
  auto server = identity(type);
  auto client = identity(crypto::KeyType::RSA);
  auto r = handshake(server, client, server->id(), muxer);
  ASSERT_TRUE(r.client.conn && *r.client.conn) << r.client.conn->error().text();
  ASSERT_TRUE(r.server.conn && *r.server.conn) << r.server.conn->error().text();
  EXPECT_EQ((*r.client.conn)->remote_id, server->id());
  EXPECT_EQ((*r.server.conn)->remote_id, client->id());
  EXPECT_EQ((*r.client.conn)->muxer, muxer);
  EXPECT_EQ(r.client.received, "from server");
  EXPECT_EQ(r.server.received, "from client");
  EXPECT_FALSE(r.client.wrote);
  EXPECT_EQ(r.client.end, errc::eof);
}

INSTANTIATE_TEST_SUITE_P(KeysAndMuxers, Handshake,
                         ::testing::Combine(::testing::Values(crypto::KeyType::Ed25519, crypto::KeyType::RSA),
                                            ::testing::Values("/yamux/1.0.0", "")));

TEST(HandshakeFailure, WrongExpectedPeerFailsTheDialer) {
  auto server = identity(crypto::KeyType::Ed25519);
  auto client = identity(crypto::KeyType::Ed25519);
  auto r = handshake(server, client, client->id(), "/yamux/1.0.0");
  ASSERT_TRUE(r.client.conn);
  ASSERT_FALSE(*r.client.conn);
  EXPECT_EQ(r.client.conn->error().text(), "peer id mismatch: expected " + client->id().to_string() +
                                               ", but remote key matches " + server->id().to_string());
}

// TLS 1.3: the dialer finishes before the server has judged its
// certificate, so a refusal only shows as the first read failing; the
// stream reports that read to whoever waits for the verdict.
TEST(HandshakeFailure, RefusalShowsOnTheFirstRead) {
  auto server = identity(crypto::KeyType::Ed25519);
  auto client = identity(crypto::KeyType::Ed25519);
  Outcome r;
  auto& io = *r.io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::optional<error_code> first;
  asio::co_spawn(io, serve(&acc, server, "/yamux/1.0.0", &r.server, true), asio::detached);
  asio::co_spawn(io, dial(acc.local_endpoint(), client, server->id(), &r.client), asio::detached);
  // Hook the first read as soon as the dialer's handshake is through.
  while (!r.client.conn && io.run_one() > 0) {
  }
  ASSERT_TRUE(r.client.conn && *r.client.conn);
  (*r.client.conn)->stream->on_first_read([&first](error_code ec) { first = ec; });
  io.run();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first) << "the first read should fail";
  EXPECT_TRUE(r.client.received.empty());
}

}  // namespace
}  // namespace peerexit::p2p::tls
