// The TLS stream's data path over loopback: large socket reads under
// OpenSSL, records gathered into one send per write_all piece, one reader
// and one writer at once, the read deadline, and close() or a key update
// while a write waits.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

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

// Polls until done() holds: how a test waits for a coroutine it spawned.
template <class Done>
awaitable<void> until(Done done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!done()) {
    t.expires_after(1ms);
    co_await t.async_wait(use_awaitable);
  }
}

struct Pair {
  std::unique_ptr<TlsStream> client, server;
};

awaitable<void> accept_one(tcp::acceptor* acc, std::shared_ptr<Identity> id, std::unique_ptr<TlsStream>* out) {
  auto sock = co_await acc->async_accept(use_awaitable);
  auto sec = co_await secure_inbound(Context::with_timeout(acc->get_executor(), 10s), std::move(sock), id);
  if (sec) *out = std::move(sec->stream);
}

awaitable<Pair> connect_pair() {
  auto ex = co_await asio::this_coro::executor;
  auto server_id = identity();
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  Pair p;
  asio::co_spawn(ex, accept_one(&acc, server_id, &p.server), asio::detached);
  tcp::socket sock(ex);
  co_await sock.async_connect(acc.local_endpoint(), use_awaitable);
  auto sec = co_await secure_outbound(Context::with_timeout(ex, 10s), std::move(sock), identity(), server_id->id());
  if (sec) p.client = std::move(sec->stream);
  if (p.client) {
    co_await until([&p] { return p.server != nullptr; });
  }
  co_return p;
}

struct Writer {
  error_code ec;
  bool done = false;
};

awaitable<void> write_pieces(ByteStream* s, const std::string* data, std::size_t piece, Writer* w) {
  for (std::size_t at = 0; at < data->size() && !w->ec; at += piece)
    co_await s->write_all(asio::buffer(data->data() + at, std::min(piece, data->size() - at)), w->ec);
  w->done = true;
}

// Reads `want` bytes in reads of at most `piece`; stops early on an error.
awaitable<std::string> read_pieces(ByteStream* s, std::size_t want, std::size_t piece, error_code* ec) {
  std::string got;
  std::vector<char> buf(piece);
  while (got.size() < want && !*ec) {
    std::size_t n = co_await s->read_some(asio::buffer(buf), *ec);
    got.append(buf.data(), n);
  }
  co_return got;
}

struct CarryCase {
  const char* name;
  std::size_t total, write_piece, read_piece;
};

class Carry : public ::testing::TestWithParam<CarryCase> {};

// Whatever the sizes of writes and reads against records (16 KiB), the
// read buffer (256 KiB) and the write piece (128 KiB), every byte arrives
// once and in order.
awaitable<std::string> carry(CarryCase c) {
  auto p = co_await connect_pair();
  if (!p.client || !p.server) co_return "no connection";
  const std::string data = pattern(c.total, 7);
  Writer w;
  error_code read;
  asio::co_spawn(co_await asio::this_coro::executor, write_pieces(p.client.get(), &data, c.write_piece, &w),
                 asio::detached);
  auto got = co_await read_pieces(p.server.get(), c.total, c.read_piece, &read);
  co_await until([&w] { return w.done; });
  if (w.ec || read) co_return "failed: " + w.ec.message() + " / " + read.message();
  co_return got == data ? "ok" : "corrupted";
}

TEST_P(Carry, EveryByteOnceInOrder) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, carry(GetParam())), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, Carry,
    ::testing::Values(CarryCase{"one_byte_reads", 70000, 65536, 1},
                      CarryCase{"record_sized_writes", 1 << 20, 16384, 16384 + 5},
                      CarryCase{"writes_beyond_gather_limit", 4 << 20, 1 << 20, 65536},
                      CarryCase{"odd_sizes", (1 << 20) + 12345, 50001, 17 * 1024 + 3},
                      CarryCase{"reads_beyond_read_ahead", 3 << 20, 65536, 1 << 20}),
    [](const auto& info) { return std::string(info.param.name); });

awaitable<void> exchange_half(ByteStream* s, std::string out, std::size_t in_size, unsigned in_seed,
                              std::string* result) {
  Writer w;
  error_code read;
  asio::co_spawn(co_await asio::this_coro::executor, write_pieces(s, &out, 200000, &w), asio::detached);
  auto got = co_await read_pieces(s, in_size, 40000, &read);
  co_await until([&w] { return w.done; });
  *result = w.ec || read ? "failed" : got == pattern(in_size, in_seed) ? "ok" : "corrupted";
}

constexpr std::size_t kSize = 4 << 20;

// Both ends write and read at the same time, each with one reader and one
// writer at work: neither direction stalls or garbles the other.
awaitable<std::string> both_directions_at_once() {
  auto p = co_await connect_pair();
  if (!p.client || !p.server) co_return "no connection";
  std::string server_result, client_result;
  asio::co_spawn(co_await asio::this_coro::executor,
                 exchange_half(p.server.get(), pattern(kSize, 2), kSize, 1, &server_result), asio::detached);
  co_await exchange_half(p.client.get(), pattern(kSize, 1), kSize, 2, &client_result);
  co_await until([&server_result] { return !server_result.empty(); });
  co_return client_result + " " + server_result;
}

TEST(TlsStreamData, BothDirectionsAtOnce) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, both_directions_at_once()), "ok ok");
}

// A passed deadline ends the waiting read with timeout; a new deadline lets
// reading go on, and what was sent meanwhile is all there.
awaitable<std::string> deadline_ends_the_read_and_reading_goes_on() {
  auto p = co_await connect_pair();
  if (!p.client || !p.server) co_return "no connection";
  std::string out;
  error_code ec;
  char buf[64];
  p.server->set_read_deadline(SteadyClock::now() + 20ms);
  co_await p.server->read_some(asio::buffer(buf), ec);
  out += ec == errc::timeout ? "timeout" : "no timeout: " + ec.message();
  co_await p.server->read_some(asio::buffer(buf), ec);
  out += ec == errc::timeout ? " still" : " not still";
  p.server->set_read_deadline(SteadyClock::time_point::max());
  co_await p.client->write_all(asio::buffer(std::string("late")), ec);
  error_code read;
  out += " " + co_await read_pieces(p.server.get(), 4, 64, &read);
  co_return out;
}

TEST(TlsStreamData, DeadlineEndsTheReadAndReadingGoesOn) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, deadline_ends_the_read_and_reading_goes_on()), "timeout still late");
}

// close() while write_all waits for a peer that reads nothing: the write
// ends with closed at once, and so does any later one.
awaitable<std::string> close_ends_a_gathered_write() {
  auto p = co_await connect_pair();
  if (!p.client || !p.server) co_return "no connection";
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  t.expires_after(50ms);
  t.async_wait([c = p.client.get()](error_code) { c->close(); });
  const std::string big = pattern(32 << 20, 3);
  error_code ec;
  co_await p.client->write_all(asio::buffer(big), ec);
  std::string out = ec == errc::closed ? "closed" : "ended with: " + ec.message();
  co_await p.client->write_all(asio::buffer(big.data(), 10), ec);
  out += ec == errc::closed ? " closed" : " then: " + ec.message();
  co_return out;
}

TEST(TlsStreamData, CloseEndsAGatheredWrite) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, close_ends_a_gathered_write()), "closed closed");
}

// Key updates the peer asks us to answer (the answer goes ahead of our next
// record): data keeps flowing both ways under the new keys.
awaitable<std::string> key_updates_keep_data_flowing() {
  auto p = co_await connect_pair();
  if (!p.client || !p.server) co_return "no connection";
  std::string out;
  for (int round = 0; round < 3; ++round) {
    if (!p.client->update_keys()) co_return "no key update";
    error_code ec, read;
    co_await p.client->write_all(asio::buffer(std::string("ping")), ec);
    out += co_await read_pieces(p.server.get(), 4, 64, &read);
    co_await p.server->write_all(asio::buffer(std::string("pong")), ec);
    out += co_await read_pieces(p.client.get(), 4, 64, &read);
    if (ec || read) co_return out + " failed: " + ec.message() + " / " + read.message();
  }
  co_return out;
}

TEST(TlsStreamData, KeyUpdatesKeepDataFlowing) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, key_updates_keep_data_flowing()), "pingpongpingpongpingpong");
}

// The peer asks for a key update while our write waits on a full socket:
// the answer queues behind the records being sent and leaves with them.
// The write must still end once the peer reads, and every byte arrive.
awaitable<std::string> key_update_while_a_write_waits() {
  auto p = co_await connect_pair();
  if (!p.client || !p.server) co_return "no connection";
  auto ex = co_await asio::this_coro::executor;
  const std::string big = pattern(16 << 20, 5);
  Writer w;
  asio::co_spawn(ex, write_pieces(p.client.get(), &big, big.size(), &w), asio::detached);
  asio::steady_timer t(ex);
  t.expires_after(50ms);
  co_await t.async_wait(use_awaitable);
  if (w.done) co_return "the write did not wait";
  if (!p.server->update_keys()) co_return "no key update";
  error_code ec, read;
  co_await p.server->write_all(asio::buffer(std::string("ku")), ec);
  std::string out = co_await read_pieces(p.client.get(), 2, 64, &read);  // answers the update
  const std::string got = co_await read_pieces(p.server.get(), big.size(), 1 << 16, &read);
  out += got == big ? " all" : " lost bytes";
  for (int i = 0; i < 5000 && !w.done; ++i) {
    t.expires_after(1ms);
    co_await t.async_wait(use_awaitable);
  }
  out += w.done ? " ended" : " the write never ended";
  if (ec || read || w.ec) out += " failed";
  co_return out;
}

TEST(TlsStreamData, KeyUpdateWhileAWriteWaits) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, key_update_while_a_write_waits()), "ku all ended");
}

// A relay between the two ends that can flip the last byte of the next
// piece it passes from the client: a record that fails its check.
struct Relay {
  tcp::socket a, b;
  bool tamper = false;
  explicit Relay(asio::any_io_executor ex) : a(ex), b(ex) {}
};

awaitable<void> pump(std::shared_ptr<Relay> r, tcp::socket* from, tcp::socket* to, bool may_tamper) {
  std::array<char, 65536> buf;
  error_code ec;
  for (;;) {
    std::size_t n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (may_tamper && std::exchange(r->tamper, false)) buf[n - 1] ^= 1;
    co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  to->shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> relay(tcp::acceptor* front, tcp::endpoint back, std::shared_ptr<Relay> r) {
  r->a = co_await front->async_accept(use_awaitable);
  co_await r->b.async_connect(back, use_awaitable);
  auto ex = r->a.get_executor();
  asio::co_spawn(ex, pump(r, &r->a, &r->b, true), asio::detached);
  asio::co_spawn(ex, pump(r, &r->b, &r->a, false), asio::detached);
}

// Bad input from the wire: what came before the broken record is read, the
// broken record ends the reader's stream with the reason, and the writer
// hears of it too.
awaitable<std::string> tampered_record_ends_the_stream() {
  auto ex = co_await asio::this_coro::executor;
  auto server_id = identity();
  tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor front(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto r = std::make_shared<Relay>(ex);
  Pair p;
  asio::co_spawn(ex, accept_one(&acc, server_id, &p.server), asio::detached);
  asio::co_spawn(ex, relay(&front, acc.local_endpoint(), r), asio::detached);
  tcp::socket sock(ex);
  co_await sock.async_connect(front.local_endpoint(), use_awaitable);
  auto sec = co_await secure_outbound(Context::with_timeout(ex, 10s), std::move(sock), identity(), server_id->id());
  if (!sec) co_return "no connection";
  p.client = std::move(sec->stream);
  co_await until([&p] { return p.server != nullptr; });
  error_code ec, read;
  co_await p.client->write_all(asio::buffer(std::string("before")), ec);
  std::string out = co_await read_pieces(p.server.get(), 6, 64, &read);
  r->tamper = true;
  co_await p.client->write_all(asio::buffer(std::string("after")), ec);
  char buf[64];
  co_await p.server->read_some(asio::buffer(buf), read);
  out += read.message().find("bad record mac") != std::string::npos ? " refused" : " read: " + read.message();
  co_await p.client->read_some(asio::buffer(buf), read);
  out += read ? " told" : " not told";
  r->a.close(ec);
  r->b.close(ec);
  co_return out;
}

TEST(TlsStreamData, TamperedRecordEndsTheStream) {
  asio::io_context io;
  EXPECT_EQ(run_to_end(io, tampered_record_ends_the_stream()), "before refused told");
}

}  // namespace
}  // namespace peerexit::p2p::tls
