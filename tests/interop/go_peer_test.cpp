// What go-libp2p and quic-go do that js-libp2p does not, against our host:
// go-yamux keep-alive pings and quic-go's idle timeout on an idle
// connection, identify push when the server starts a protocol, the
// server's resource manager refusing a stream, a Retry before the QUIC
// handshake, a QUIC server that vanishes (killed, or restarted on the same
// UDP port with the same identity), and how go sees our goodbye.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "js_peer.hpp"
#include "p2p/host/host.hpp"
#include "server_peer.hpp"
#include "support/json_line.hpp"
#include "support/required_tool.hpp"
#include "util/errors.hpp"

namespace peerexit::interop {
namespace {

using namespace std::chrono_literals;
using p2p::Connectedness;

// Opens an echo stream and sends one byte through it and back: the stream
// is then open on both sides.
awaitable<Result<p2p::StreamPtr>> open_echo(p2p::HostPtr h, p2p::PeerId peer) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, 10s);
  std::vector<std::string> protos;
  protos.emplace_back(kEchoProtocol);
  auto s = co_await h->NewStream(ctx, peer, std::move(protos));
  if (!s) co_return fail(s.error());
  std::uint8_t b = 42;
  error_code ec;
  co_await (*s)->write_all(asio::buffer(&b, 1), ec);
  if (!ec) {
    b = 0;
    co_await (*s)->read_some(asio::buffer(&b, 1), ec);
  }
  if (ec) {
    (*s)->reset();
    co_return fail(Error(ec));
  }
  if (b != 42) co_return fail(Error(make_error_code(errc::protocol_error), "echo changed the byte"));
  co_return *s;
}

// Ends our side and reads the peer's end.
awaitable<Status> finish(p2p::StreamPtr s) {
  s->close_write();
  std::uint8_t b[64];
  error_code ec;
  while (!ec) co_await s->read_some(asio::buffer(b), ec);
  s->close();
  if (ec != errc::eof) co_return fail(Error(ec));
  co_return Status{};
}

class GoPeerBehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peerexit::testing::lacks_tool(missing_server("go"))) return;
    host_ = new_host();
    ASSERT_TRUE(host_);
  }
  p2p::HostPtr new_host() {
    return net_.call([&] {
      p2p::HostConfig cfg{.identity = crypto::PrivateKey::generate_ed25519().value()};
      cfg.user_agent = "peerexit-go/1.0";
      auto h = p2p::Host::New(net_.executor(), std::move(cfg));
      return h ? *h : nullptr;
    });
  }
  void TearDown() override {
    if (host_) net_.call([this] { return host_->Close(); });
  }

  std::unique_ptr<ServerPeer> start(const std::string& transport, std::vector<std::string> extra = {}) {
    auto p = std::make_unique<ServerPeer>(PeerKind{"go", transport, "ed25519"}, std::move(extra));
    EXPECT_TRUE(p->ok()) << "go peer did not start";
    return p;
  }
  Status connect(ServerPeer& p) { return net_.run(connect_within(host_, {p.id(), {p.addr()}}, 10s)); }
  Connectedness connectedness(const p2p::PeerId& id) {
    return net_.call([&] { return host_->ConnectednessOf(id); });
  }
  // Polls `pred` on the network thread until it holds or `limit` passes.
  template <class F>
  bool eventually(F pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!net_.call(pred)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  NetThread net_;
  p2p::HostPtr host_;
};

// A connection left idle past go's timers stays up: go-yamux pings it (we
// answer), and quic-go's idle timeout (with its own keep-alive off) is held
// off by ours. The go side proves it by pinging us afterwards.
TEST_F(GoPeerBehaviour, IdleConnectionOutlivesGoTimers) {
  struct Case {
    std::string name, transport;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {"go-yamux keep-alive every 500ms", "tcp", {"--yamux-keepalive", "500ms"}},
      {"quic-go idle timeout 2s", "quic", {"--quic-idle", "2s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto go = start(c.transport, c.flags);
    ASSERT_TRUE(go->ok());
    auto st = connect(*go);
    ASSERT_TRUE(st) << st.error().text();
    std::this_thread::sleep_for(6s);  // several periods of the go side's timer
    EXPECT_EQ(connectedness(go->id()), Connectedness::Connected);
    auto ping = go->call("ping");
    ASSERT_TRUE(ping);
    EXPECT_TRUE(e2e::json_raw(*ping, "rtt")) << *ping;
    ASSERT_TRUE(go->call("hangup"));
    EXPECT_TRUE(eventually([&] { return host_->ConnectednessOf(go->id()) == Connectedness::NotConnected; }));
  }
}

// go-libp2p pushes its protocol list when it starts answering a new
// protocol; we take the new list in.
TEST_F(GoPeerBehaviour, IdentifyPushWhenTheServerAddsAProtocol) {
  for (const std::string transport : {"tcp", "quic"}) {
    SCOPED_TRACE(transport);
    auto go = start(transport);
    ASSERT_TRUE(go->ok());
    auto st = connect(*go);
    ASSERT_TRUE(st) << st.error().text();
    const std::string added = "/peerexit/test/added/" + transport + "/1.0.0";
    auto has = [&](const std::string& proto) {
      return [this, &go, proto] {
        auto info = host_->PeerInfoOf(go->id());
        return info && std::count(info->protocols.begin(), info->protocols.end(), proto) > 0;
      };
    };
    ASSERT_TRUE(eventually(has(kEchoProtocol))) << "identify never finished";
    EXPECT_FALSE(net_.call(has(added)));
    auto r = go->call("handle", ",\"protocol\":\"" + added + "\"");
    ASSERT_TRUE(r);
    EXPECT_FALSE(e2e::json_string(*r, "error")) << *r;
    EXPECT_TRUE(eventually(has(added))) << "no identify push came in";
    EXPECT_EQ(connectedness(go->id()), Connectedness::Connected);
  }
}

// The server's resource manager allows two inbound echo streams: the third
// is reset after negotiation, the connection goes on, and once a stream
// ends another may open.
TEST_F(GoPeerBehaviour, ResourceManagerRefusesAStreamAndTheConnectionGoesOn) {
  for (const std::string transport : {"tcp", "quic"}) {
    SCOPED_TRACE(transport);
    auto go = start(transport, {"--echo-inbound", "2"});
    ASSERT_TRUE(go->ok());
    auto st = connect(*go);
    ASSERT_TRUE(st) << st.error().text();
    std::vector<p2p::StreamPtr> held;
    for (int i = 0; i < 2; ++i) {
      auto s = net_.run(open_echo(host_, go->id()));
      ASSERT_TRUE(s) << i << ": " << s.error().text();
      held.push_back(*s);
    }
    auto refused = net_.run(open_echo(host_, go->id()));
    EXPECT_FALSE(refused) << "a third stream passed the server's limit";
    EXPECT_EQ(connectedness(go->id()), Connectedness::Connected);
    auto done = net_.run(finish(held.back()));
    EXPECT_TRUE(done) << done.error().text();
    held.pop_back();
    // The server frees the stream's scope once it has seen our end.
    bool opened = false;
    for (int i = 0; i < 50 && !opened; ++i) {
      auto again = net_.run(open_echo(host_, go->id()));
      if (again) {
        opened = true;
        held.push_back(*again);
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_TRUE(opened) << "no stream opened after one ended";
    for (auto& s : held) net_.call([s] { s->reset(); return 0; });
  }
}

// quic-go asks for address validation: our first Initial gets a Retry, and
// the handshake completes with its token.
TEST_F(GoPeerBehaviour, QuicHandshakeCompletesAfterARetry) {
  auto go = start("quic", {"--retry"});
  ASSERT_TRUE(go->ok());
  auto st = connect(*go);
  ASSERT_TRUE(st) << st.error().text();
  auto stats = go->call("stats");
  ASSERT_TRUE(stats);
  EXPECT_NE(e2e::json_raw(*stats, "retries").value_or("0"), "0") << *stats;
  auto ping = go->call("ping");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(e2e::json_raw(*ping, "rtt")) << *ping;
}

// The next event that ends a connection; none after 25 s.
awaitable<std::optional<p2p::ConnectednessEvent>> next_loss(std::shared_ptr<p2p::Subscription> s) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, 25s);
  auto reg = ctx.on_done([s] { s->close(); });
  for (;;) {
    auto e = co_await s->next();
    if (!e || e->connectedness == Connectedness::NotConnected) co_return e;
  }
}

// How a QUIC server that goes away without a word is noticed, long before
// the idle timeout (30 s): killed, its port refuses our next ping and the
// retransmission with ICMP errors; restarted on the same port with the
// same identity, the new process knows nothing of our connection and
// answers the ping with a stateless reset (quic-go sends none to packets
// of 42 bytes or less, so QUIC's own keep-alive packets would not draw
// it). The reason the host reports says which signal ended the connection;
// after a restart we connect to the new process.
TEST_F(GoPeerBehaviour, VanishedQuicServerIsNoticedByItsSignal) {
  struct Case {
    std::string name;
    bool restart;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"killed", false, "quic: peer unreachable"},
      {"restarted on the same port", true, "quic: stateless reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::filesystem::temp_directory_path().string() + "/peerexit-gopeer-" +
                            std::to_string(::getpid()) + ".key";
    std::filesystem::remove(key);
    auto go = start("quic", {"--identity", key, "--reuseport"});
    ASSERT_TRUE(go->ok());
    const auto id = go->id();
    const auto addr = go->addr().to_string();
    const auto port = addr.substr(addr.rfind("/udp/") + 5);
    auto sub = net_.call([&] { return host_->SubscribeConnectedness().value(); });
    auto st = connect(*go);
    ASSERT_TRUE(st) << st.error().text();
    std::unique_ptr<ServerPeer> next;
    if (c.restart) {
      // The new process binds the port beside the old one (SO_REUSEPORT)
      // before the old one dies, so no packet of ours meets a closed port.
      next = start("quic", {"--identity", key, "--reuseport", "--port", port.substr(0, port.find('/'))});
      ASSERT_TRUE(next->ok());
      EXPECT_EQ(next->id(), id);
    }
    go->process().signal(SIGKILL);  // gone without a word, as after a crash
    go->process().wait();
    const auto killed = std::chrono::steady_clock::now();
    // Well inside the idle timeout: the first event after Connected is the
    // loss, with its reason.
    auto lost = net_.run(next_loss(sub));
    ASSERT_TRUE(lost) << "the connection lived on"
                      << (next ? "; the new server: " + next->call("stats").value_or("") : std::string());
    EXPECT_EQ(lost->peer, id);
    EXPECT_THAT(lost->reason, ::testing::HasSubstr(c.reason));
    // For the record (not a condition): how long the loss took to see.
    RecordProperty(c.restart ? "restart_noticed_ms" : "kill_noticed_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - killed)
                                        .count()));
    net_.call([&] { sub->close(); return 0; });
    if (next) {
      st = connect(*next);
      EXPECT_TRUE(st) << st.error().text();
    }
    std::filesystem::remove(key);
  }
}

// Our goodbye as go-libp2p sees it: closing the host ends the session with
// a yamux GoAway (normal) over TCP, and with a CONNECTION_CLOSE without
// error over QUIC; the go peer reports what ended each connection.
TEST_F(GoPeerBehaviour, GoodbyeIsAnOrderlyCloseToGo) {
  for (const std::string transport : {"tcp", "quic"}) {
    SCOPED_TRACE(transport);
    auto go = start(transport);
    ASSERT_TRUE(go->ok());
    auto st = connect(*go);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(go->process().wait_line(e2e::Process::Stream::out, [](const std::string& l) {
      return e2e::json_string(l, "event") == std::optional<std::string>("connected");
    }));
    net_.run([](p2p::HostPtr h) -> awaitable<int> {
      static_cast<void>(h->Close());
      co_await h->WaitClosed(1s);
      co_return 0;
    }(host_));
    auto gone = go->process().wait_line(e2e::Process::Stream::out, [](const std::string& l) {
      return e2e::json_string(l, "event") == std::optional<std::string>("disconnected");
    });
    ASSERT_TRUE(gone);
    EXPECT_EQ(e2e::json_raw(*gone, "goAway"), transport == "tcp" ? "0" : "null") << *gone;
    EXPECT_EQ(e2e::json_raw(*gone, "closeError"), "null") << *gone;
    host_ = new_host();  // a fresh one for the next transport
    ASSERT_TRUE(host_);
  }
}

}  // namespace
}  // namespace peerexit::interop
