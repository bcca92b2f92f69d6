// Our record layer against the library's own on the other end, under each
// TLS 1.3 suite: a plain OpenSSL server on a thread of its own (blocking
// calls, its record layer untouched) that sends session tickets, asks for
// key updates (once, then three times in a row), answers ours, and ends
// with close_notify both ways.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "p2p/tls/transport.hpp"
#include "tls_fixtures.hpp"
#include "support/run_to_end.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p::tls {
namespace {

using namespace std::chrono_literals;
using testing::run_to_end;
using tcp = asio::ip::tcp;

using fixtures::identity;
using fixtures::pattern;

constexpr std::size_t kToUs = 100000;
constexpr std::size_t kToPeer = 200000;

bool read_exactly(SSL* ssl, std::string& out, std::size_t n) {
  out.assign(n, '\0');
  for (std::size_t at = 0; at < n;) {
    std::size_t got = 0;
    if (SSL_read_ex(ssl, out.data() + at, n - at, &got) != 1) return false;
    at += got;
  }
  return true;
}

bool write(SSL* ssl, const std::string& s) {
  std::size_t done = 0;
  return SSL_write_ex(ssl, s.data(), s.size(), &done) == 1;
}

// Asks for `n` key updates in a row, each sent at once.
bool ask_updates(SSL* ssl, int n) {
  for (int i = 0; i < n; ++i)
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl) != 1) return false;
  return true;
}

// The peer's side, step by step; what it saw, one word per step.
std::string serve(tcp::socket sock, SSL_CTX* ctx, const char* suite) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_ciphersuites(ssl, suite);
  SSL_set_fd(ssl, sock.native_handle());
  // Tickets after the handshake: ours drops them.
  SSL_clear_options(ssl, SSL_OP_NO_TICKET);
  SSL_set_num_tickets(ssl, 2);
  std::string log, got;
  std::size_t none = 0;
  auto step = [&](bool ok, const char* what) {
    log += ok ? what : std::string("FAILED:") + what;
    log += ' ';
    return ok;
  };
  (void)(step(SSL_accept(ssl) == 1, "handshake") && step(read_exactly(ssl, got, 4) && got == "ping", "ping") &&
         step(ask_updates(ssl, 1) && write(ssl, "pong"), "update+pong") &&
         step(read_exactly(ssl, got, 5) && got == "ping2", "ping2") &&
         step(read_exactly(ssl, got, 5) && got == "ping3", "ping3") &&
         step(ask_updates(ssl, 3) && write(ssl, pattern(kToUs, 1)), "updates+big") &&
         step(read_exactly(ssl, got, kToPeer) && got == pattern(kToPeer, 2), "big-back") &&
         step(SSL_shutdown(ssl) >= 0, "notify") &&
         step(SSL_read_ex(ssl, got.data(), 1, &none) == 0 && SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN,
              "notified"));
  ERR_clear_error();
  SSL_free(ssl);
  return log;
}

awaitable<std::string> read_all(ByteStream& s, std::size_t want, std::size_t piece, error_code& ec) {
  std::string got;
  std::vector<char> buf(piece);
  while (got.size() < want && !ec) {
    const std::size_t n = co_await s.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
  }
  co_return got;
}

awaitable<std::string> talk(tcp::endpoint to, std::shared_ptr<Identity> id) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(to, use_awaitable);
  TlsStream s(std::move(sock), id, true);
  error_code ec;
  co_await s.handshake(ec);
  if (ec) co_return "handshake: " + ec.message();
  std::string log = std::string(SSL_CIPHER_get_name(SSL_get_current_cipher(s.native_handle()))) + " ";
  co_await s.write_all(asio::buffer(std::string("ping")), ec);
  log += co_await read_all(s, 4, 64, ec) + " ";
  co_await s.write_all(asio::buffer(std::string("ping2")), ec);
  log += s.update_keys() ? "update " : "no-update ";
  co_await s.write_all(asio::buffer(std::string("ping3")), ec);
  // Reads smaller than a record, under the peer's next keys; then ours
  // (one answer to the three requests) and another request of ours ahead
  // of the data back.
  log += co_await read_all(s, kToUs, 7000, ec) == pattern(kToUs, 1) ? "big " : "big-corrupted ";
  log += s.update_keys() ? "update " : "no-update ";
  co_await s.write_all(asio::buffer(pattern(kToPeer, 2)), ec);
  std::string tail = co_await read_all(s, 1, 64, ec);
  log += ec == errc::eof && tail.empty() ? "eof" : "no-eof:" + ec.message();
  co_await s.close_gracefully(5s);
  co_return log;
}

class TlsOwnRecords : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsOwnRecords, InteroperateWithTheLibrarysRecordLayer) {
  asio::io_context io;
  auto server = identity();
  tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string peer_log;
  std::thread peer([&] {
    tcp::socket s = acc.accept();
    peer_log = serve(std::move(s), server->server_context().native_handle(), GetParam());
  });
  const std::string ours = run_to_end(io, talk(acc.local_endpoint(), identity()));
  peer.join();
  EXPECT_EQ(ours, std::string(GetParam()) + " pong update big update eof");
  EXPECT_EQ(peer_log, "handshake ping update+pong ping2 ping3 updates+big big-back notify notified ");
}

INSTANTIATE_TEST_SUITE_P(Suites, TlsOwnRecords,
                         ::testing::Values("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                           "TLS_CHACHA20_POLY1305_SHA256"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(4, n.rfind('_') - 4);
                         });

}  // namespace
}  // namespace peerexit::p2p::tls
