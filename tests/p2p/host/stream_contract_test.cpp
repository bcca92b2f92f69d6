// One stream contract for both transports: what close_write, close, reset
// and dropping the last handle mean, and that a peer's reset is seen
// without reading. Our host dials the js test network (tools/testnet) over
// TCP+TLS+yamux and over QUIC; the js side opens the streams and reports
// what it sees, our handlers record what they see.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "js_peer.hpp"
#include "p2p/host/host.hpp"
#include "support/base64.hpp"
#include "support/json_line.hpp"
#include "support/required_tool.hpp"
#include "support/sha256.hpp"
#include "support/testnet.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p {
namespace {

using namespace std::chrono_literals;
using interop::NetThread;

constexpr const char* kDrop = "/peerexit/test/drop/1.0.0";
constexpr const char* kFinThenDrop = "/peerexit/test/fin-drop/1.0.0";
constexpr const char* kCloseWrite = "/peerexit/test/close-write/1.0.0";
constexpr const char* kClose = "/peerexit/test/close/1.0.0";
constexpr const char* kReset = "/peerexit/test/reset/1.0.0";
constexpr const char* kWatch = "/peerexit/test/watch/1.0.0";

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + (i >> 12)) & 0xff);
  return s;
}

std::string sha256(std::string_view data) {
  e2e::Sha256 h;
  h.update(data);
  return h.hex();
}

using e2e::base64;
using e2e::unbase64;

// What our handlers saw, per protocol. Written on the network thread.
struct Seen {
  std::mutex mu;
  std::string read;        // bytes read until the end
  error_code read_end;     // how reading ended
  error_code late_write;   // a write after our own FIN
  bool reset_handler = false;
  int done = 0;            // handlers finished
  void clear() {
    std::lock_guard lock(mu);
    read.clear();
    read_end = late_write = {};
    reset_handler = false;
    done = 0;
  }
};
// Lives as long as the process: a reset handler may run after a test.
Seen g_seen_storage;
Seen* const g_seen = &g_seen_storage;
std::size_t g_drop_bytes = 1 << 20;

awaitable<void> write_all(Stream& s, const std::string& data) {
  error_code ec;
  for (std::size_t at = 0; at < data.size() && !ec; at += 64 << 10) {
    co_await s.write_all(asio::buffer(data.data() + at, std::min<std::size_t>(64 << 10, data.size() - at)), ec);
  }
}

awaitable<std::pair<std::string, error_code>> read_to_end(Stream& s) {
  std::string out;
  std::vector<char> buf(64 << 10);
  for (;;) {
    error_code ec;
    std::size_t n = co_await s.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) co_return std::pair{out, ec};
  }
}

void finish() {
  std::lock_guard lock(g_seen->mu);
  ++g_seen->done;
}

// Writes and lets go of the stream without closing it.
awaitable<void> drop_handler(StreamPtr s) {
  co_await write_all(*s, pattern(g_drop_bytes));
  finish();
}

awaitable<void> fin_then_drop_handler(StreamPtr s) {
  co_await write_all(*s, pattern(g_drop_bytes));
  s->close_write();
  finish();
}

awaitable<void> close_write_handler(StreamPtr s) {
  co_await write_all(*s, "hello");
  s->close_write();
  error_code late;
  co_await s->write_all(asio::buffer(std::string_view("late")), late);
  auto [data, end] = co_await read_to_end(*s);
  {
    std::lock_guard lock(g_seen->mu);
    g_seen->read = data;
    g_seen->read_end = end;
    g_seen->late_write = late;
  }
  finish();
}

awaitable<void> close_handler(StreamPtr s) {
  co_await write_all(*s, "bye");
  s->close();
  auto [data, end] = co_await read_to_end(*s);
  {
    std::lock_guard lock(g_seen->mu);
    g_seen->read = data;
    g_seen->read_end = end;
  }
  finish();
}

// Resets once the peer has sent something, so its open (which waits for
// the negotiation's answer) has completed: a reset drops unsent data.
awaitable<void> reset_handler(StreamPtr s) {
  char b[1];
  error_code ec;
  co_await s->read_some(asio::buffer(b), ec);
  s->reset();
  finish();
}

void mark_reset() {
  std::lock_guard lock(g_seen->mu);
  g_seen->reset_handler = true;
}

awaitable<void> watch_handler(StreamPtr s) {
  s->set_reset_handler(&mark_reset);
  auto [data, end] = co_await read_to_end(*s);
  {
    std::lock_guard lock(g_seen->mu);
    g_seen->read = data;
    g_seen->read_end = end;
  }
  finish();
}

struct Tcp {
  static constexpr const char* transport = "tcp";
  static constexpr bool reset_reads_as_end = false;
};
struct Quic {
  static constexpr const char* transport = "quic";
  // The js QUIC stream ends its read side quietly on RESET_STREAM; our
  // reset shows there as the STOP_SENDING that fails its writes.
  static constexpr bool reset_reads_as_end = true;
};

template <class T>
class StreamContract : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peerexit::testing::lacks_tool(interop::missing_node_tools())) return;
    g_seen->clear();
    g_drop_bytes = 1 << 20;
    net_ = std::make_unique<e2e::TestNet>(e2e::TestNetOptions{.auth = "none", .transport = T::transport});
    ASSERT_TRUE(net_->ok()) << "test network did not start";
    auto full = multiaddr::Multiaddr::parse(net_->addr());
    ASSERT_TRUE(full && full->split_p2p()) << net_->addr();
    auto addr = full->split_p2p()->first;
    auto id = PeerId::parse(net_->peer_id());
    ASSERT_TRUE(id) << net_->peer_id();
    host_ = thread_.call([&] {
      HostConfig cfg{crypto::PrivateKey::generate_ed25519().value(), "contract", ResourceLimits::defaults(),
                     ConnManagerConfig{}, true, 10s, 5s, {}};
      auto h = Host::New(thread_.executor(), std::move(cfg));
      if (!h) return HostPtr();
      (*h)->SetStreamHandler(kDrop, drop_handler);
      (*h)->SetStreamHandler(kFinThenDrop, fin_then_drop_handler);
      (*h)->SetStreamHandler(kCloseWrite, close_write_handler);
      (*h)->SetStreamHandler(kClose, close_handler);
      (*h)->SetStreamHandler(kReset, reset_handler);
      (*h)->SetStreamHandler(kWatch, watch_handler);
      return *h;
    });
    ASSERT_TRUE(host_);
    auto st = thread_.run(interop::connect_within(host_, {*id, {addr}}, 10s));
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(net_->wait_event("connected"));
  }
  void TearDown() override {
    if (host_) thread_.call([this] { return host_->Close(); });
  }

  // The reply to a command, failing the test when there is none or it
  // reports an error.
  std::string command(std::string_view cmd, const std::string& fields) {
    auto line = net_->command(cmd, fields);
    EXPECT_TRUE(line) << cmd << " got no reply";
    if (!line) return {};
    EXPECT_FALSE(e2e::json_raw(*line, "error")) << *line;
    return *line;
  }
  std::string open(const char* protocol) {
    auto r = command("open", std::string(R"("protocol":")") + protocol + "\"");
    return e2e::json_raw(r, "stream").value_or("0");
  }
  std::string stream(const std::string& h) { return R"("stream":)" + h; }
  bool wait_done(int n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(g_seen->mu);
        if (g_seen->done >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  NetThread thread_;
  std::unique_ptr<e2e::TestNet> net_;
  HostPtr host_;
};

using Transports = ::testing::Types<Tcp, Quic>;
TYPED_TEST_SUITE(StreamContract, Transports);

// Dropping the handle sends nothing: all that was written arrives, and the
// stream stays open (no end, no reset), whether or not the peer had ended
// its side first.
TYPED_TEST(StreamContract, ADroppedStreamDeliversEverythingAndStaysOpen) {
  for (bool peer_ended_first : {false, true}) {
    SCOPED_TRACE(peer_ended_first ? "peer ended its side first" : "peer's side open");
    auto h = this->open(kDrop);
    if (peer_ended_first) this->command("closeWrite", this->stream(h));
    auto r = this->command("read", this->stream(h) + R"(,"all":true,"limit":)" + std::to_string(1 << 20) +
                                       R"(,"timeoutMs":60000)");
    EXPECT_EQ(e2e::json_string(r, "closed"), "limit") << r.substr(0, 200);
    EXPECT_TRUE(unbase64(e2e::json_string(r, "data").value_or("")) == pattern(1 << 20));
    // Nothing more: neither an end nor a reset.
    r = this->command("read", this->stream(h) + R"(,"all":false,"timeoutMs":300)");
    EXPECT_EQ(e2e::json_string(r, "closed"), "timeout") << r;
    if (!peer_ended_first) this->command("write", this->stream(h) + R"(,"data":")" + base64("still open") + "\"");
    this->command("reset", this->stream(h));
  }
}

// What was written before close_write() still arrives, with the end, after
// the handle is dropped, also when it is far more than the initial windows
// and the peer had ended its side before we wrote anything. (3 MiB: the js
// peer resets a stream that buffers over 4 MiB unread, and it starts
// draining only after our side has begun writing.)
TYPED_TEST(StreamContract, WrittenBytesAndTheEndArriveAfterTheHandleIsDropped) {
  g_drop_bytes = 3 << 20;
  const std::string want = sha256(pattern(g_drop_bytes));
  for (bool peer_ended_first : {false, true}) {
    SCOPED_TRACE(peer_ended_first ? "peer ended its side first" : "peer's side open");
    auto h = this->open(kFinThenDrop);
    if (peer_ended_first) this->command("closeWrite", this->stream(h));
    auto r = this->command("drain", this->stream(h) + R"(,"timeoutMs":60000)");
    EXPECT_EQ(e2e::json_string(r, "closed"), "eof") << r;
    EXPECT_EQ(e2e::json_raw(r, "received"), std::to_string(g_drop_bytes)) << r;
    EXPECT_EQ(e2e::json_string(r, "sha256"), want);
  }
}

// close_write() is a FIN: the peer reads the end, our reads go on, and our
// later writes fail.
TYPED_TEST(StreamContract, CloseWriteEndsOnlyOurDirection) {
  auto h = this->open(kCloseWrite);
  auto r = this->command("drain", this->stream(h) + R"(,"timeoutMs":30000)");
  EXPECT_EQ(e2e::json_string(r, "closed"), "eof") << r;
  EXPECT_EQ(e2e::json_raw(r, "received"), "5");
  this->command("write", this->stream(h) + R"(,"data":")" + base64("world") + "\"");
  this->command("closeWrite", this->stream(h));
  ASSERT_TRUE(this->wait_done(1));
  std::lock_guard lock(g_seen->mu);
  EXPECT_EQ(g_seen->read, "world");
  EXPECT_EQ(g_seen->read_end, make_error_code(errc::eof));
  EXPECT_EQ(g_seen->late_write, make_error_code(errc::closed));
}

// close() ends our reads too; what the peer still sends is dropped but
// never stalls or fails its writes (far more than a window of it).
TYPED_TEST(StreamContract, CloseEndsOurReadsWithoutStallingThePeer) {
  auto h = this->open(kClose);
  auto r = this->command("drain", this->stream(h) + R"(,"timeoutMs":30000)");
  EXPECT_EQ(e2e::json_string(r, "closed"), "eof") << r;
  EXPECT_EQ(e2e::json_raw(r, "received"), "3");
  const std::string chunk = base64(pattern(1 << 20));
  for (int i = 0; i < 4; ++i) this->command("write", this->stream(h) + R"(,"data":")" + chunk + "\"");
  this->command("closeWrite", this->stream(h));
  ASSERT_TRUE(this->wait_done(1));
  std::lock_guard lock(g_seen->mu);
  EXPECT_EQ(g_seen->read, "");
  EXPECT_EQ(g_seen->read_end, make_error_code(errc::closed));
}

// reset() reaches the peer as a reset; the peer's reset reaches us as a
// failed read and through the reset handler, which needs no read.
TYPED_TEST(StreamContract, ResetsBothWays) {
  auto h = this->open(kReset);
  this->command("write", this->stream(h) + R"(,"data":")" + base64("x") + "\"");
  auto r = this->command("drain", this->stream(h) + R"(,"timeoutMs":30000)");
  if (TypeParam::reset_reads_as_end) {
    EXPECT_EQ(e2e::json_string(r, "closed"), "eof") << r;
    // Writes are taken into js buffers first: the refusal shows within a
    // few of them.
    bool refused = false;
    const std::string chunk = base64(pattern(1 << 20));
    for (int i = 0; i < 8 && !refused; ++i) {
      auto w = this->net_->command("write", this->stream(h) + R"(,"data":")" + chunk + "\"");
      refused = !w || e2e::json_raw(*w, "error").has_value();
    }
    EXPECT_TRUE(refused);
  } else {
    EXPECT_EQ(e2e::json_string(r, "closed"), "reset") << r;
  }

  h = this->open(kWatch);
  this->command("reset", this->stream(h));
  ASSERT_TRUE(this->wait_done(2));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(g_seen->mu);
      if (g_seen->reset_handler) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(g_seen->mu);
  EXPECT_EQ(g_seen->read_end, make_error_code(errc::reset));
  EXPECT_TRUE(g_seen->reset_handler);
}

}  // namespace
}  // namespace peerexit::p2p
