// Our QUIC transport against js-libp2p with @chainsafe/libp2p-quic
// (tools/node/scripts/quic-peer.mjs) listening on 127.0.0.1: through the
// host (dial, identify, ping, streams both ways, disconnect) and through the
// transport alone, where flow control, stream credit and resets show.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <thread>
#include <vector>

#include "js_peer.hpp"
#include "quic_peer.hpp"
#include "p2p/host/host.hpp"
#include "p2p/mss/negotiate.hpp"
#include "p2p/quic/transport.hpp"
#include "p2p/tls/transport.hpp"
#include "support/json_line.hpp"
#include "support/required_tool.hpp"
#include "support/sha256.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p::quic {
namespace {

using namespace std::chrono_literals;
using e2e::Sha256;
using interop::NetThread;

constexpr const char* kPush = "/peerexit/test/push/1.0.0";
constexpr const char* kResetAtOnce = "/peerexit/test/reset/1.0.0";

std::string push_args(const char* protocol, int streams, long bytes) {
  return ",\"protocol\":\"" + std::string(protocol) + "\",\"streams\":" + std::to_string(streams) +
         ",\"bytes\":" + std::to_string(bytes);
}

// A running SHA-256 of a byte stream.
struct PushResult {
  std::uint64_t received = 0;
  std::string sent_sha, received_sha;
  Error error;
};

// Writes `bytes` of a counting pattern while reading the peer's echo until
// it ends its side.
awaitable<void> drain(StreamPtr s, std::shared_ptr<PushResult> r) {
  std::vector<std::uint8_t> buf(64 * 1024);
  Sha256 got;
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    if (ec) {
      if (ec != errc::eof) r->error = Error(ec);
      break;
    }
    got.update(buf.data(), n);
    r->received += n;
  }
  r->received_sha = got.hex();
}

awaitable<std::shared_ptr<PushResult>> push_through(StreamPtr s, std::uint64_t bytes) {
  auto r = std::make_shared<PushResult>();
  bool read_done = false;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, drain(s, r), [&read_done](std::exception_ptr) { read_done = true; });
  std::vector<std::uint8_t> chunk(96 * 1024);
  Sha256 sent;
  for (std::uint64_t off = 0; off < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - off));
    for (std::size_t i = 0; i < n; ++i) chunk[i] = static_cast<std::uint8_t>((off + i) * 31 + (off + i) / 4093);
    sent.update(chunk.data(), n);
    error_code ec;
    co_await s->write_all(asio::buffer(chunk.data(), n), ec);
    if (ec) {
      r->error = Error(ec);
      s->reset();
      break;
    }
    off += n;
  }
  s->close_write();
  r->sent_sha = sent.hex();
  asio::steady_timer t(ex);
  while (!read_done) {
    t.expires_after(5ms);
    co_await t.async_wait(use_awaitable);
  }
  s->close();
  co_return r;
}

awaitable<void> reset_at_once(StreamPtr s) {
  s->reset();
  co_return;
}

// ---- through the host

class QuicHost : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (peerexit::testing::lacks_tool(interop::missing_node_tools())) return;
    js_ = std::make_unique<QuicPeer>(GetParam());
    ASSERT_TRUE(js_->ok()) << "js QUIC peer did not start";
    host_ = net_.call([&] {
      HostConfig cfg{.identity = crypto::PrivateKey::generate_ed25519().value(), .user_agent = "peerexit-quic/1.0"};
      auto h = Host::New(net_.executor(), std::move(cfg));
      if (h) {
        (*h)->SetStreamHandler(kPush, interop::echo_stream);
        (*h)->SetStreamHandler(kResetAtOnce, reset_at_once);
      }
      return h ? *h : nullptr;
    });
    ASSERT_TRUE(host_);
  }
  void TearDown() override {
    if (host_) net_.call([this] { return host_->Close(); });
  }

  NetThread net_;
  std::unique_ptr<QuicPeer> js_;
  HostPtr host_;
};

awaitable<std::optional<ConnectednessEvent>> next_event(std::shared_ptr<Subscription> sub) {
  co_return co_await sub->next();
}

awaitable<Result<std::shared_ptr<PushResult>>> push_to(HostPtr h, PeerId peer, std::uint64_t bytes) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, 10s);
  std::vector<std::string> protos{kPush};
  auto s = co_await h->NewStream(ctx, peer, std::move(protos));
  if (!s) co_return fail(s.error());
  co_return co_await push_through(*s, bytes);
}

TEST_P(QuicHost, DialsIdentifiesPingsCarriesStreamsAndSeesTheHangUp) {
  auto sub = net_.call([this] { return host_->SubscribeConnectedness(); });
  ASSERT_TRUE(sub);
  auto st = net_.run(interop::connect_within(host_, {js_->id(), {js_->addr()}}, 10s));
  ASSERT_TRUE(st) << st.error().text();
  auto ev = net_.run(next_event(*sub));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->connectedness, Connectedness::Connected);
  // The js side registers the connection a moment after we see it.
  ASSERT_TRUE(js_->wait_event("connect"));

  auto id = js_->call("identify");
  EXPECT_EQ(e2e::json_string(id, "agentVersion"), "peerexit-quic/1.0") << id;
  EXPECT_EQ(e2e::json_string(id, "peerId"), host_->id().to_string());
  EXPECT_NE(id.find(kPush), std::string::npos) << id;
  EXPECT_TRUE(e2e::json_raw(js_->call("ping"), "rtt"));

  // 64 MiB each way on one stream the js peer opened, then 100 streams at
  // once (the host allows 128 inbound per protocol and peer).
  for (auto [streams, bytes] : {std::pair{1, 64L << 20}, std::pair{100, 64L << 10}}) {
    auto r = js_->call("push", push_args(kPush, streams, bytes));
    EXPECT_FALSE(e2e::json_string(r, "error")) << r;
    EXPECT_EQ(e2e::json_raw(r, "received"), std::to_string(streams * bytes)) << r;
  }

  // A stream we open, to the js echo handler.
  auto mine = net_.run(push_to(host_, js_->id(), 16 << 20));
  ASSERT_TRUE(mine) << mine.error().text();
  EXPECT_EQ((*mine)->received, 16u << 20);
  EXPECT_EQ((*mine)->sent_sha, (*mine)->received_sha);

  // Our reset reaches the js side as an error; the connection stays usable.
  auto reset = js_->call("push", push_args(kResetAtOnce, 1, 1 << 20));
  EXPECT_TRUE(e2e::json_string(reset, "error")) << reset;
  EXPECT_EQ(e2e::json_raw(js_->call("push", push_args(kPush, 1, 1000)), "received"), "1000");

  // The js peer hangs up: the host reports NotConnected.
  js_->call("hangup");
  ev = net_.run(next_event(*sub));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->peer, js_->id());
  EXPECT_EQ(ev->connectedness, Connectedness::NotConnected);
  EXPECT_EQ(net_.call([this] { return host_->NumConnections(); }), 0u);
}

TEST_P(QuicHost, RefusesAServerWithAnotherPeerId) {
  auto other = PeerId::from_public_key(crypto::PrivateKey::generate_ed25519()->public_key());
  auto st = net_.run(interop::connect_within(host_, {other, {js_->addr()}}, 10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("peer id mismatch: expected " + other.to_string()), std::string::npos)
      << st.error().text();
  EXPECT_EQ(net_.call([this] { return host_->NumConnections(); }), 0u);
}

TEST_P(QuicHost, ConnectsOverWhicheverAddressWorks) {
  // A dead TCP port first, then the QUIC address of the same peer.
  asio::ip::tcp::acceptor closed(net_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto dead = multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(closed.local_endpoint().port()));
  closed.close();
  auto st = net_.run(interop::connect_within(host_, {js_->id(), {*dead, js_->addr()}}, 10s));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(net_.call([this] { return host_->ConnectednessOf(js_->id()); }), Connectedness::Connected);
}

INSTANTIATE_TEST_SUITE_P(Keys, QuicHost, ::testing::Values("ed25519", "rsa"));

// ---- the transport alone

struct Dialed {
  QuicConnPtr conn;
  std::vector<StreamPtr> accepted;
};

class QuicTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peerexit::testing::lacks_tool(interop::missing_node_tools())) return;
    js_ = std::make_unique<QuicPeer>("ed25519");
    ASSERT_TRUE(js_->ok());
    identity_ = tls::Identity::make(crypto::PrivateKey::generate_ed25519().value()).value();
  }

  // Dials with `cfg`; streams the peer opens are negotiated to the push
  // protocol and kept, unread, in `d.accepted`.
  std::shared_ptr<Dialed> dial(Config cfg) {
    auto d = std::make_shared<Dialed>();
    auto r = net_.run(dial_with(net_.executor(), identity_, cfg, js_->addr(), js_->id()));
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return nullptr;
    }
    d->conn = *r;
    net_.call([d] {
      std::weak_ptr<Dialed> weak = d;
      d->conn->set_accept_handler([weak](StreamPtr s) {
        if (auto dd = weak.lock()) asio::co_spawn(s->get_executor(), keep_negotiated(weak, s), asio::detached);
      });
      d->conn->start();
      return 0;
    });
    // Our handshake completes before the js peer has registered the
    // connection; until then its commands fail with "no connection".
    if (!js_->wait_event("connect")) {
      ADD_FAILURE() << "the js peer never reported the connection";
      return nullptr;
    }
    return d;
  }

  static awaitable<Result<QuicConnPtr>> dial_with(asio::any_io_executor ex, std::shared_ptr<tls::Identity> id,
                                                 Config cfg, multiaddr::Multiaddr addr, PeerId peer) {
    QuicTransport t(ex, std::move(id), cfg);
    auto ctx = Context::with_timeout(ex, 10s);
    auto d = co_await t.dial(ctx, addr, peer);
    if (!d) co_return fail(d.error());
    co_return std::dynamic_pointer_cast<QuicConn>(d->conn);
  }

  static awaitable<void> keep_negotiated(std::weak_ptr<Dialed> weak, StreamPtr s) {
    auto p = co_await mss::negotiate(*s, [](std::string_view p) { return p == kPush; });
    if (!p) {
      s->reset();
      co_return;
    }
    if (auto d = weak.lock()) d->accepted.push_back(s);
  }

  NetThread net_;
  std::unique_ptr<QuicPeer> js_;
  std::shared_ptr<tls::Identity> identity_;
};

awaitable<error_code> read_after_close(StreamPtr s) {
  std::uint8_t b[16];
  error_code ec;
  co_await s->read_some(asio::buffer(b), ec);
  co_return ec;
}

awaitable<std::uint64_t> read_all(StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t total = 0;
  // Credit that stopped coming back must fail the test, not hang it.
  s->set_read_deadline(SteadyClock::now() + std::chrono::seconds(60));
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    if (ec) break;
    total += n;
    // Echo it, so the js side's push completes.
    co_await s->write_all(asio::buffer(buf.data(), n), ec);
    if (ec) break;
  }
  s->close();
  co_return total;
}

TEST_F(QuicTransportTest, BuffersNoMoreThanTheWindowsWhileNobodyReads) {
  Config cfg;
  cfg.stream_window = 256 << 10;
  cfg.max_stream_window = 1 << 20;
  cfg.conn_window = 512 << 10;
  cfg.max_conn_window = 2 << 20;
  auto d = dial(cfg);
  ASSERT_TRUE(d);
  // The js peer pushes 8 MiB into a stream we do not read.
  std::string reply;
  // A jthread: joined on every way out, a failed ASSERT included.
  std::jthread pusher([this, &reply] { reply = js_->call("push", push_args(kPush, 1, 8 << 20)); });
  std::size_t most = 0;
  for (int i = 0; i < 400; ++i) {
    auto stats = net_.call([d] { return d->conn->stats(); });
    most = std::max(most, stats.buffered_bytes);
    // Full: the window less the negotiation bytes we did read, whose
    // credit is too small to be advertised yet.
    if (stats.buffered_bytes >= cfg.stream_window - 1024) break;
    std::this_thread::sleep_for(10ms);
  }
  // Whatever the pace, never more than the largest window.
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, net_.call([d] { return d->conn->stats().buffered_bytes; }));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(most, cfg.stream_window / 2);
  EXPECT_LE(most, cfg.max_stream_window);
  // Reading now lets everything through.
  StreamPtr s = net_.call([d] { return d->accepted.empty() ? nullptr : d->accepted.front(); });
  if (!s) {
    pusher.join();
    FAIL() << "the js peer's stream never arrived; it answered: " << reply;
  }
  EXPECT_EQ(net_.run(read_all(s)), 8u << 20);
  pusher.join();
  EXPECT_EQ(e2e::json_raw(reply, "received"), std::to_string(8 << 20)) << reply;
}

TEST_F(QuicTransportTest, ClosedStreamsAreForgottenAndLocalCloseEndsEverything) {
  auto d = dial(Config{});
  ASSERT_TRUE(d);
  // 450 streams in all, more than the 256 the peer may open: the credit
  // must come back as streams close.
  constexpr std::size_t kPerRound = 150;
  for (int round = 0; round < 3; ++round) {
    std::jthread pusher([this] { js_->call("push", push_args(kPush, kPerRound, 1000)); });
    for (int i = 0; i < 2000 && net_.call([d] { return d->accepted.size(); }) < kPerRound; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    auto streams = net_.call([d] { return std::exchange(d->accepted, {}); });
    ASSERT_EQ(streams.size(), kPerRound);
    for (auto& s : streams) EXPECT_EQ(net_.run(read_all(s)), 1000u);
    pusher.join();
  }
  // Every stream ended on both sides: ngtcp2 and we forgot them.
  for (int i = 0; i < 500 && net_.call([d] { return d->conn->stats().open_streams; }) > 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(net_.call([d] { return d->conn->stats().open_streams; }), 0u);

  // A stream open at the moment of close() fails its pending read.
  std::jthread opener([this] { js_->call("open", ",\"protocol\":\"" + std::string(kPush) + "\""); });
  for (int i = 0; i < 500 && net_.call([d] { return d->accepted.size(); }) < 1; ++i) std::this_thread::sleep_for(5ms);
  opener.join();
  StreamPtr s = net_.call([d] { return d->accepted.empty() ? nullptr : d->accepted.front(); });
  ASSERT_TRUE(s);
  bool closed_reported = false;
  net_.call([d, &closed_reported] {
    d->conn->set_closed_handler([&closed_reported](const Error&) { closed_reported = true; });
    d->conn->close();
    return 0;
  });
  EXPECT_EQ(net_.run(read_after_close(s)), make_error_code(errc::closed));
  EXPECT_TRUE(net_.call([&closed_reported] { return closed_reported; }));
  EXPECT_TRUE(js_->wait_event("disconnect"));
}

TEST(QuicAddresses, OnlyQuicV1OverIpIsDialable) {
  struct Case {
    const char* addr;
    bool dialable;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1", true},
      {"/ip6/::1/udp/4001/quic-v1", true},
      {"/ip4/127.0.0.1/udp/4001/quic", false},
      {"/ip4/127.0.0.1/tcp/4001", false},
      {"/ip4/127.0.0.1/udp/4001", false},
      {"/dns4/localhost/udp/4001/quic-v1", false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", false},
  };
  for (const auto& c : cases) {
    auto m = multiaddr::Multiaddr::parse(c.addr);
    ASSERT_TRUE(m) << c.addr;
    auto ep = quic_endpoint(*m);
    EXPECT_EQ(ep.has_value(), c.dialable) << c.addr;
    if (ep) {
      EXPECT_EQ(quic_multiaddr(*ep).to_string(), c.addr);
    }
  }
}

TEST(QuicDial, FailsClearlyWhenNothingListensOrAskedForDraft29) {
  NetThread net;
  auto host = net.call([&] {
    HostConfig cfg{.identity = crypto::PrivateKey::generate_ed25519().value(), .user_agent = ""};
    return Host::New(net.executor(), std::move(cfg)).value();
  });
  asio::ip::udp::socket bound(net.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = std::to_string(bound.local_endpoint().port());
  bound.close();  // nothing listens there now: the kernel answers with ICMP
  auto other = PeerId::from_public_key(crypto::PrivateKey::generate_ed25519()->public_key());
  struct Case {
    std::string addr;
    const char* error;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/" + port + "/quic-v1", "Connection refused"},
      {"/ip4/127.0.0.1/udp/" + port + "/quic", "QUIC draft-29 has been removed"},
  };
  for (const auto& c : cases) {
    auto st = net.run(interop::connect_within(host, {other, {multiaddr::Multiaddr::parse(c.addr).value()}}, 10s));
    ASSERT_FALSE(st) << c.addr;
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << st.error().text();
  }
  net.call([&] { return host->Close(); });
}

}  // namespace
}  // namespace peerexit::p2p::quic
