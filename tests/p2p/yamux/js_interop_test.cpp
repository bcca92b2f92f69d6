// Our yamux client against the js-libp2p yamux muxer (tools/node) over a
// loopback TCP connection: the js quirks (its opening ping, FIN handling,
// window updates for closed streams) meet our session for real.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "dialer/tcp_conn.hpp"
#include "p2p/yamux/session.hpp"
#include "support/required_tool.hpp"

namespace peerexit::p2p::yamux {
namespace {

namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// The payload as a function of offset and seed, so writer and echo_round_trip agree on every byte
// without sharing a buffer. Without the i >> 11 term it would repeat every 256 bytes and hide a
// block lost or moved by such a distance; with it, seed 0 gives 0 at offset 0 but 1 at offset
// 2048.
char pattern(std::uint64_t i, std::uint32_t seed) { return static_cast<char>((i * 131 + seed * 7 + (i >> 11)) & 0xff); }

struct Progress {
  int pending = 0;
  int failures = 0;
  std::string js_greeting;
  std::shared_ptr<Session> session;
  // The last task to finish closes the session, so pending must hold the full count before any
  // task can run.
  void done() {
    if (--pending == 0) session->close();
  }
};

awaitable<void> writer(StreamPtr s, std::uint64_t total, std::uint32_t seed) {
  std::string buf(50000, '\0');
  for (std::uint64_t off = 0; off < total;) {
    // For 300 KiB (307200 bytes) this makes six pieces of 50000 and a last one of 7200.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - off));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern(off + i, seed);
    error_code ec;
    co_await s->write_all(asio::buffer(buf.data(), n), ec);
    if (ec) co_return;
    off += n;
  }
  // Ends only the sending side; echo_round_trip is still reading this stream.
  s->close_write();
}

awaitable<void> echo_round_trip(std::shared_ptr<Session> session, std::uint64_t total, std::uint32_t seed, Progress* run) {
  auto opened = co_await session->open_stream();
  if (!opened) {
    ++run->failures;
    // A stream that failed to open still counts as finished, or pending would never reach zero and
    // the session would stay open.
    run->done();
    co_return;
  }
  StreamPtr s = *opened;
  auto ex = co_await asio::this_coro::executor;
  // Sending runs beside the read loop: an echo left unread could use up its flow-control window
  // and stall both sides.
  asio::co_spawn(ex, writer(s, total, seed), asio::detached);
  std::string buf(65536, '\0');
  std::uint64_t got = 0;
  bool ok = true;
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    // Checked before ec is looked at, so bytes that come together with an error count too. After a
    // mismatch the loop still drains the stream.
    for (std::size_t i = 0; i < n && ok; ++i) ok = buf[i] == pattern(got + i, seed);
    got += n;
    if (ec) {
      // The length check catches a missing tail, which the byte comparison alone would pass.
      ok = ok && ec == errc::eof && got == total;
      break;
    }
  }
  if (!ok) ++run->failures;
  run->done();
}

awaitable<void> answer_js(StreamPtr s, Progress* run) {
  std::string buf(1024, '\0');
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    run->js_greeting.append(buf.data(), n);
    if (ec) break;
  }
  std::string reply = "reply to " + run->js_greeting;
  error_code ec;
  co_await s->write_all(asio::buffer(reply), ec);
  s->close_write();
  run->done();
}

// Returns an empty string both for a blank line and at end of input.
std::string read_line(FILE* f) {
  std::string line;
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  return line;
}

TEST(YamuxJsInterop, EchoesManyStreamsAndAnswersAStreamJsOpens) {
  const fs::path src = PEEREXIT_SOURCE_DIR;
  const fs::path script = src / "tests/p2p/yamux/js_yamux_peer.mjs";
  const bool there =
      fs::exists(src / "tools/node/node_modules/@libp2p/yamux") && std::system("node --version >/dev/null 2>&1") == 0;
  if (peerexit::testing::lacks_tool(there ? "" : "node or tools/node/node_modules missing (run scripts/setup)")) return;
  std::string cmd = "node '" + script.string() + "'";
  // Declared before io and run, so it is destroyed after them: pclose waits for node to exit only
  // once our end of the connection is gone.
  std::unique_ptr<FILE, int (*)(FILE*)> js(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(js);
  int port = 0;
  std::string first = read_line(js.get());
  ASSERT_EQ(std::sscanf(first.c_str(), "{\"port\":%d}", &port), 1) << first;

  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  Config cfg;
  cfg.keepalive_interval = Config::Clock::duration::zero();
  Progress run;
  run.session = Session::make(std::make_unique<dialer::TcpConn>(std::move(sock)), true, cfg);
  constexpr int kStreams = 20;
  run.pending = kStreams + 2;  // the echoes, one large echo, js's own stream
  std::optional<Error> ended;
  // Set before start(), so the handler is in place when js opens its stream.
  run.session->set_accept_handler([&](StreamPtr s) { asio::co_spawn(io, answer_js(std::move(s), &run), asio::detached); });
  run.session->set_closed_handler([&](const Error& e) { ended = e; });
  run.session->start();
  for (int i = 0; i < kStreams; ++i)
    asio::co_spawn(io, echo_round_trip(run.session, 300 * 1024, static_cast<std::uint32_t>(i), &run), asio::detached);
  asio::co_spawn(io, echo_round_trip(run.session, 8 * 1024 * 1024, 99, &run), asio::detached);
  // A bound for a broken peer only; a healthy run takes well under a second.
  io.run_for(std::chrono::seconds(60));

  EXPECT_EQ(run.pending, 0);
  EXPECT_EQ(run.failures, 0);
  EXPECT_EQ(run.js_greeting, "hello from js");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->text(), "session shutdown");
  std::string rest;
  // Reads up to the end of node's output; the exact match shows that js received the reply and
  // printed nothing else.
  for (std::string line = read_line(js.get()); !line.empty(); line = read_line(js.get())) rest += line + "\n";
  EXPECT_EQ(rest, "{\"reply\":\"reply to hello from js\"}\n");
}

}  // namespace
}  // namespace peerexit::p2p::yamux
