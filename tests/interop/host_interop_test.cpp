// Our host against a js-libp2p peer (TCP, TLS, yamux, identify, ping) in a
// child process: the js peer listens on 127.0.0.1, we dial it, and it drives
// traffic through the streams it opens to us.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "js_peer.hpp"
#include "p2p/host/host.hpp"
#include "p2p/identify/service.hpp"
#include "p2p/ping/ping.hpp"
#include "support/json_line.hpp"
#include "util/errors.hpp"

namespace peerexit::interop {
namespace {

using namespace std::chrono_literals;
using p2p::Connectedness;

constexpr const char* kEcho = kEchoProtocol;

awaitable<std::optional<p2p::ConnectednessEvent>> next_event(std::shared_ptr<p2p::Subscription> sub) {
  co_return co_await sub->next();
}

// Sends `data` on a new stream, closes our side and returns what came back.
awaitable<Result<std::vector<std::uint8_t>>> echo_through(p2p::HostPtr h, p2p::PeerId peer,
                                                          std::vector<std::uint8_t> data) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, 10s);
  std::vector<std::string> protos;
  protos.emplace_back(kEcho);
  auto s = co_await h->NewStream(ctx, peer, std::move(protos));
  if (!s) co_return fail(s.error());
  error_code ec;
  co_await (*s)->write_all(asio::buffer(data), ec);
  if (ec) co_return fail(Error(ec));
  (*s)->close_write();
  std::vector<std::uint8_t> got, buf(16 * 1024);
  for (;;) {
    std::size_t n = co_await (*s)->read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(n));
  }
  if (ec != errc::eof) co_return fail(Error(ec));
  (*s)->close();
  co_return got;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class HostInterop : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (auto why = missing_node_tools(); !why.empty()) GTEST_SKIP() << why;
    js_ = std::make_unique<JsPeer>(GetParam());
    auto key = crypto::PrivateKey::generate_rsa(2048);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    host_ = net_.call([&] {
      p2p::HostConfig cfg{.identity = *key};
      cfg.user_agent = "peerexit-interop/1.0";
      auto h = p2p::Host::New(net_.executor(), std::move(cfg));
      if (h) (*h)->SetStreamHandler(kEcho, echo_stream);
      return h ? *h : nullptr;
    });
    ASSERT_TRUE(host_);
  }

  void TearDown() override {
    if (host_) {
      net_.call([this] {
        host_->Close();
        host_.reset();
        return 0;
      });
    }
  }

  NetThread net_;
  std::unique_ptr<JsPeer> js_;
  std::optional<crypto::PrivateKey> key_;
  p2p::HostPtr host_;
};

TEST_P(HostInterop, DialServeIdentifyPingAndHangUp) {
  auto sub = net_.call([this] { return host_->SubscribeConnectedness(); });
  ASSERT_TRUE(sub);
  auto st = net_.run(connect_within(host_, {js_->id(), {js_->addr()}}, 10s));
  ASSERT_TRUE(st) << st.error().text();
  auto ev = net_.run(next_event(*sub));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->peer, js_->id());
  EXPECT_EQ(ev->connectedness, Connectedness::Connected);

  // A second Connect returns at once on the standing connection.
  st = net_.run(connect_within(host_, {js_->id(), {js_->addr()}}, 10s));
  EXPECT_TRUE(st);
  EXPECT_EQ(net_.call([this] { return host_->NumConnections(); }), 1u);

  // What js-libp2p learns from our identify answer.
  auto id = js_->call("identify");
  ASSERT_TRUE(id);
  EXPECT_FALSE(e2e::jsonString(*id, "error")) << *id;
  EXPECT_EQ(e2e::jsonString(*id, "agentVersion"), "peerexit-interop/1.0");
  EXPECT_EQ(e2e::jsonString(*id, "protocolVersion"), "ipfs/0.1.0");
  EXPECT_EQ(e2e::jsonString(*id, "peerId"), host_->id().to_string());
  EXPECT_EQ(e2e::jsonString(*id, "publicKey"), hex(key_->public_key().marshal()));
  auto protocols = json_strings(*id, "protocols");
  ASSERT_TRUE(protocols) << *id;
  auto ours = net_.call([this] { return host_->Protocols(); });
  EXPECT_EQ(std::set<std::string>(protocols->begin(), protocols->end()), std::set<std::string>(ours.begin(), ours.end()));
  for (const char* p : {kEcho, "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/p2p/id/delta/1.0.0", "/ipfs/ping/1.0.0"}) {
    EXPECT_TRUE(std::count(protocols->begin(), protocols->end(), p)) << p;
  }
  EXPECT_EQ(json_strings(*id, "listenAddrs"), std::vector<std::string>{});
  EXPECT_EQ(e2e::jsonRaw(*id, "signedPeerRecord"), "true");
  EXPECT_NE(e2e::jsonString(*id, "observedAddr").value_or(""), "");

  auto ping = js_->call("ping");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(e2e::jsonRaw(*ping, "rtt")) << *ping;

  // 64 MiB each way through one stream, then through 100 at once.
  for (auto [streams, bytes] : {std::pair{1, 64 << 20}, std::pair{100, (64 << 20) / 100}}) {
    auto r = js_->call("echo", ",\"protocol\":\"" + std::string(kEcho) + "\",\"streams\":" +
                                   std::to_string(streams) + ",\"bytes\":" + std::to_string(bytes));
    ASSERT_TRUE(r) << streams << " streams";
    EXPECT_FALSE(e2e::jsonString(*r, "error")) << *r;
    EXPECT_EQ(e2e::jsonRaw(*r, "bytes"), std::to_string(static_cast<long>(streams) * bytes));
  }

  // Our own stream to the js peer's echo handler.
  std::vector<std::uint8_t> data(200 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto back = net_.run(echo_through(host_, js_->id(), data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, data);

  // What we learnt from the js peer's identify answer.
  auto info = net_.call([this] { return host_->PeerInfoOf(js_->id()); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_version.rfind("js-libp2p/", 0), 0u) << info->agent_version;
  EXPECT_EQ(info->protocol_version, "ipfs/0.1.0");
  ASSERT_TRUE(info->key);
  EXPECT_TRUE(js_->id().matches(*info->key));

  // The js peer going away ends our connection.
  auto stop = js_->call("stop");
  ASSERT_TRUE(stop);
  ev = net_.run(next_event(*sub));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->peer, js_->id());
  EXPECT_EQ(ev->connectedness, Connectedness::NotConnected);
  EXPECT_EQ(net_.call([this] { return host_->ConnectednessOf(js_->id()); }), Connectedness::NotConnected);
}

TEST_P(HostInterop, WrongPeerIdInTheAddressFailsTheDial) {
  auto other = crypto::PrivateKey::generate_ed25519();
  ASSERT_TRUE(other);
  auto wrong = p2p::PeerId::from_public_key(other->public_key());
  auto st = net_.run(connect_within(host_, {wrong, {js_->addr()}}, 10s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("peer id mismatch: expected " + wrong.to_string() +
                                   ", but remote key matches " + js_->id().to_string()),
            std::string::npos)
      << st.error().text();
  EXPECT_EQ(net_.call([this] { return host_->NumConnections(); }), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, HostInterop, ::testing::Values("ed25519", "rsa"));

}  // namespace
}  // namespace peerexit::interop
