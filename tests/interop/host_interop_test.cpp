// Our host against the libp2p implementations the network runs or tests
// with: js-libp2p and go-libp2p, over TCP (TLS, yamux) and QUIC, each in a
// child process. The peer listens on 127.0.0.1, we dial it, and it drives
// traffic through the streams it opens to us.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "js_peer.hpp"
#include "server_peer.hpp"
#include "p2p/host/host.hpp"
#include "p2p/identify/service.hpp"
#include "p2p/ping/ping.hpp"
#include "support/json_line.hpp"
#include "support/required_tool.hpp"
#include "util/errors.hpp"

namespace peerexit::interop {
namespace {

using namespace std::chrono_literals;
using p2p::Connectedness;

awaitable<std::optional<p2p::ConnectednessEvent>> next_event(std::shared_ptr<p2p::Subscription> sub) {
  co_return co_await sub->next();
}

// Sends `data` on a new stream, closes our side and returns what came back.
awaitable<Result<std::vector<std::uint8_t>>> echo_through(p2p::HostPtr h, p2p::PeerId peer, std::string protocol,
                                                          std::vector<std::uint8_t> data) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, 10s);
  std::vector<std::string> protos;
  protos.push_back(std::move(protocol));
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

// One ping of ours on a new stream: 32 bytes out, the same 32 back.
awaitable<Status> ping_once(p2p::HostPtr h, p2p::PeerId peer) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, 10s);
  std::vector<std::string> protos;
  protos.emplace_back(p2p::ping::kProtocol);
  auto s = co_await h->NewStream(ctx, peer, std::move(protos));
  if (!s) co_return fail(s.error());
  std::vector<std::uint8_t> out(p2p::ping::kPayloadSize), in(p2p::ping::kPayloadSize);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
  error_code ec;
  co_await (*s)->write_all(asio::buffer(out), ec);
  std::size_t got = 0;
  while (!ec && got < in.size()) got += co_await (*s)->read_some(asio::buffer(in.data() + got, in.size() - got), ec);
  (*s)->close();
  if (ec) co_return fail(Error(ec));
  if (in != out) co_return fail(Error(make_error_code(errc::protocol_error), "ping payload came back changed"));
  co_return Status{};
}

// Which peers the suite runs against: each server over each transport, and
// an RSA-keyed peer over TCP.
std::vector<PeerKind> peer_kinds() {
  return {{"js", "tcp", "ed25519"}, {"js", "tcp", "rsa"}, {"js", "quic", "ed25519"},
          {"go", "tcp", "ed25519"}, {"go", "tcp", "rsa"}, {"go", "quic", "ed25519"}};
}

class HostInterop : public ::testing::TestWithParam<PeerKind> {
 protected:
  void SetUp() override {
    if (peerexit::testing::lacks_tool(missing_server(GetParam().server))) return;
    js_ = std::make_unique<ServerPeer>(GetParam());
    ASSERT_TRUE(js_->ok()) << peer_kind_name(GetParam()) << " peer did not start";
    auto key = crypto::PrivateKey::generate_rsa(2048);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    host_ = net_.call([&] {
      p2p::HostConfig cfg{.identity = *key};
      cfg.user_agent = "peerexit-interop/1.0";
      auto h = p2p::Host::New(net_.executor(), std::move(cfg));
      if (h) (*h)->SetStreamHandler(js_->echo_protocol(), echo_stream);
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

  // What js-libp2p learns from our identify answer.
  void check_identify_answer() {
    auto id = js_->call("identify");
    ASSERT_TRUE(id);
    EXPECT_FALSE(e2e::json_string(*id, "error")) << *id;
    EXPECT_EQ(e2e::json_string(*id, "agentVersion"), "peerexit-interop/1.0");
    EXPECT_EQ(e2e::json_string(*id, "protocolVersion"), "ipfs/0.1.0");
    EXPECT_EQ(e2e::json_string(*id, "peerId"), host_->id().to_string());
    EXPECT_EQ(e2e::json_string(*id, "publicKey"), hex(key_->public_key().marshal()));
    auto protocols = json_strings(*id, "protocols");
    ASSERT_TRUE(protocols) << *id;
    auto ours = net_.call([this] { return host_->Protocols(); });
    EXPECT_EQ(std::set<std::string>(protocols->begin(), protocols->end()), std::set<std::string>(ours.begin(), ours.end()));
    for (std::string p : {js_->echo_protocol(), std::string("/ipfs/id/1.0.0"), std::string("/ipfs/id/push/1.0.0"),
                          std::string("/p2p/id/delta/1.0.0"), std::string("/ipfs/ping/1.0.0")}) {
      EXPECT_TRUE(std::count(protocols->begin(), protocols->end(), p)) << p;
    }
    EXPECT_EQ(json_strings(*id, "listenAddrs"), std::vector<std::string>{});
    // go-libp2p reports the record only once the envelope's signature, its
    // key's peer ID and the record's peer ID all check out.
    EXPECT_EQ(e2e::json_raw(*id, "signedPeerRecord"), "true");
    EXPECT_NE(e2e::json_string(*id, "observedAddr").value_or(""), "");
  }

  // What we learnt from the peer's identify answer.
  void check_peer_info() {
    auto info = net_.call([this] { return host_->PeerInfoOf(js_->id()); });
    ASSERT_TRUE(info);
    if (GetParam().server == "js") {
      EXPECT_EQ(info->agent_version.rfind("js-libp2p/", 0), 0u) << info->agent_version;
    }
    EXPECT_NE(info->agent_version, "");
    // go-libp2p sends no protocol version unless told one.
    EXPECT_EQ(info->protocol_version, GetParam().server == "go" ? "" : "ipfs/0.1.0");
    ASSERT_TRUE(info->key);
    EXPECT_TRUE(js_->id().matches(*info->key));
  }

  NetThread net_;
  std::unique_ptr<ServerPeer> js_;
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

  check_identify_answer();
  if (HasFatalFailure()) return;

  // Ping both ways.
  auto ping = js_->call("ping");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(e2e::json_raw(*ping, "rtt")) << *ping;
  auto pong = net_.run(ping_once(host_, js_->id()));
  EXPECT_TRUE(pong) << pong.error().text();

  // 64 MiB each way through one stream, then through 100 at once.
  for (auto [streams, bytes] : {std::pair{1, 64 << 20}, std::pair{100, (64 << 20) / 100}}) {
    std::string error;
    auto total = js_->echo(streams, bytes, &error);
    EXPECT_EQ(total, static_cast<long>(streams) * bytes) << streams << " streams: " << error;
  }

  // Our own stream to the peer's echo handler.
  std::vector<std::uint8_t> data(200 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  auto back = net_.run(echo_through(host_, js_->id(), js_->echo_protocol(), data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, data);

  check_peer_info();
  if (HasFatalFailure()) return;

  // The peer going away ends our connection.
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

INSTANTIATE_TEST_SUITE_P(Peers, HostInterop, ::testing::ValuesIn(peer_kinds()),
                         [](const auto& info) { return peer_kind_name(info.param); });

}  // namespace
}  // namespace peerexit::interop
