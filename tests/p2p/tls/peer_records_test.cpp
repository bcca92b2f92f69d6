// What a peer sends after the handshake, end to end over loopback (the
// peer seals records of its own making, see raw_peer.hpp): records without
// data end the connection past their bound, and a socket read that gave
// no data lets the event loop's other work run before the next. Also: when
// our record layer cannot take over from where OpenSSL left the records,
// the handshake fails.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <functional>
#include <string>

#include <openssl/ssl.h>

#include "p2p/tls/ssl_errors.hpp"
#include "p2p/tls/transport.hpp"
#include "raw_peer.hpp"
#include "support/run_to_end.hpp"
#include "tls_fixtures.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p::tls {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;
using tcp = asio::ip::tcp;

using fixtures::identity;
using fixtures::RawPeer;

RecordLayer::Piece text(std::string_view s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Our client end of a connection to `to`, handshake done.
awaitable<std::unique_ptr<TlsStream>> dial(tcp::endpoint to, int receive_buffer = 0) {
  tcp::socket sock(co_await asio::this_coro::executor);
  sock.open(tcp::v4());
  if (receive_buffer > 0) sock.set_option(tcp::socket::receive_buffer_size(receive_buffer));
  co_await sock.async_connect(to, use_awaitable);
  auto s = std::make_unique<TlsStream>(std::move(sock), identity(), true);
  error_code ec;
  co_await s->handshake(ec);
  if (ec) s.reset();
  co_return s;
}

// The peer asks for a key update 200 times in a row, then sends data: we
// end the connection at the bound with unexpected_message, and answer none
// of the requests.
awaitable<std::string> key_update_flood() {
  std::string peer_saw;
  RawPeer peer(co_await asio::this_coro::executor, identity(), [&peer_saw](RawPeer& p) {
    ByteBuffer flood;
    for (int i = 0; i < 200; ++i) p.records().seal_key_update(flood);
    p.records().seal(text("end"), flood);
    p.send(flood);
    peer_saw = p.receive_all();
  });
  auto s = co_await dial(peer.endpoint());
  if (!s) co_return "no connection";
  char buf[64];
  error_code ec;
  const std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
  std::string out = ec ? ec.message() : "read " + std::string(buf, n);
  s->close();
  peer.join();  // it has read our last word, or the end
  co_return out + " / peer: " + peer_saw;
}

TEST(TlsPeerRecords, KeyUpdateFloodEndsTheConnection) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, key_update_flood()), "too many key updates / peer: |alert:10");
}

// 20 records of tickets, 16 KiB each (under the bound, more than one
// socket read of 256 KiB), then data, all waiting in our socket when the
// read starts: the read gives the loop back between its socket reads, so
// the work posted meanwhile runs before the data is handed over.
awaitable<std::string> read_without_data_gives_the_loop_back() {
  auto ex = co_await asio::this_coro::executor;
  std::atomic<std::size_t> sent{0};
  RawPeer peer(ex, identity(), [&sent](RawPeer& p) {
    ByteBuffer flood;
    std::vector<unsigned char> ticket(16384);
    ticket[0] = 4;  // NewSessionTicket of 16380 bytes
    ticket[2] = 0x3f;
    ticket[3] = 0xfc;
    for (int i = 0; i < 20; ++i) p.records().seal_inner(22, ticket, 0, flood);
    p.records().seal(text("x"), flood);
    if (p.send(flood)) sent = flood.size();
    p.receive_all();
  });
  auto s = co_await dial(peer.endpoint(), 4 << 20);
  if (!s) co_return "no connection";
  int waiting = 0;
  for (int i = 0; i < 5000 && (sent == 0 || waiting < static_cast<int>(sent)); ++i) {
    co_await sleep(1ms);
    ::ioctl(s->tcp_socket().native_handle(), FIONREAD, &waiting);
  }
  if (sent == 0 || waiting != static_cast<int>(sent)) co_return "the flood is not all in our socket";
  bool reading = true;
  int ran = 0;
  std::function<void()> tick = [&] {
    if (!reading) return;
    ++ran;
    asio::post(ex, tick);
  };
  asio::post(ex, tick);
  char buf[64];
  error_code ec;
  const std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
  reading = false;
  s->close();
  co_await sleep(1ms);  // the last tick sees the read ended
  std::string out = ec ? ec.message() : std::string(buf, n);
  co_return out + (ran > 0 ? " after other work" : " holding the loop");
}

TEST(TlsPeerRecords, AReadWithoutDataGivesTheLoopBack) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, read_without_data_gives_the_loop_back()), "x after other work");
}

// Both ends of a handshake over loopback, each SSL set up by `adjust`
// first (both ends' SSL objects come from our own settings).
struct Ends {
  error_code client, server;
};

awaitable<void> accept_and_shake(tcp::acceptor* acc, std::function<void(SSL*, bool)> adjust, Ends* out, bool* done) {
  auto sock = co_await acc->async_accept(use_awaitable);
  TlsStream s(std::move(sock), identity(), false);
  adjust(s.native_handle(), true);
  co_await s.handshake(out->server);
  *done = true;
}

awaitable<Ends> shake(std::function<void(SSL*, bool)> adjust) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  Ends out;
  bool server_done = false;
  asio::co_spawn(ex, accept_and_shake(&acc, adjust, &out, &server_done), asio::detached);
  tcp::socket sock(ex);
  co_await sock.async_connect(acc.local_endpoint(), use_awaitable);
  TlsStream s(std::move(sock), identity(), true);
  adjust(s.native_handle(), false);
  co_await s.handshake(out.client);
  for (int i = 0; i < 5000 && !server_done; ++i) co_await sleep(1ms);
  co_return out;
}

// Session tickets from our server side would be sealed by the library
// under the keys and sequence numbers our records then start from: the
// handshake fails instead.
TEST(TlsPeerRecords, AServerThatWouldSendTicketsFailsTheHandshake) {
  asio::io_context io;
  auto ends = run_to_end(io, shake([](SSL* ssl, bool server) {
                           if (server) SSL_set_num_tickets(ssl, 2);
                         }));
  EXPECT_EQ(ends.server, record_failure(ERR_R_INTERNAL_ERROR)) << ends.server.message();
}

// A suite our records do not handle (never offered by our own settings)
// fails the handshake rather than leave the records to the library.
TEST(TlsPeerRecords, ASuiteWeDoNotSealFailsTheHandshake) {
  asio::io_context io;
  auto ends = run_to_end(io, shake([](SSL* ssl, bool) { SSL_set_ciphersuites(ssl, "TLS_AES_128_CCM_SHA256"); }));
  EXPECT_EQ(ends.client, record_failure(SSL_R_UNKNOWN_CIPHER_RETURNED)) << ends.client.message();
  EXPECT_EQ(ends.server, record_failure(SSL_R_UNKNOWN_CIPHER_RETURNED)) << ends.server.message();
  // And with a suite we handle, both ends take over.
  auto fine = run_to_end(io, shake([](SSL* ssl, bool) { SSL_set_ciphersuites(ssl, "TLS_AES_256_GCM_SHA384"); }));
  EXPECT_FALSE(fine.client) << fine.client.message();
  EXPECT_FALSE(fine.server) << fine.server.message();
}

}  // namespace
}  // namespace peerexit::p2p::tls
