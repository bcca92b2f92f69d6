// The host's goodbye: on Close every connection tells the server it is
// leaving (yamux GoAway "normal" then TLS close_notify over TCP; QUIC
// CONNECTION_CLOSE without error), and WaitClosed returns once that is out.
// The js test network reports how each connection ended.
#include <gtest/gtest.h>

#include "js_peer.hpp"
#include "p2p/host/host.hpp"
#include "support/json_line.hpp"
#include "support/required_tool.hpp"
#include "support/testnet.hpp"

namespace peerexit::p2p {
namespace {

using namespace std::chrono_literals;
using interop::NetThread;

awaitable<bool> close_and_wait(HostPtr h) {
  static_cast<void>(h->Close());
  co_await h->WaitClosed(1s);
  co_return h->NumConnections() == 0;
}

class Goodbye : public ::testing::TestWithParam<const char*> {};

TEST_P(Goodbye, TheServerSeesAnOrderlyGoodbye) {
  if (peerexit::testing::lacks_tool(interop::missing_node_tools())) return;
  e2e::TestNet net({.auth = "none", .transport = GetParam()});
  ASSERT_TRUE(net.ok());
  auto full = multiaddr::Multiaddr::parse(net.addr());
  ASSERT_TRUE(full && full->split_p2p()) << net.addr();
  auto addr = full->split_p2p()->first;
  auto id = PeerId::parse(net.peer_id());
  ASSERT_TRUE(id) << net.peer_id();
  NetThread thread;
  auto host = thread.call([&] {
    HostConfig cfg{crypto::PrivateKey::generate_ed25519().value(), "goodbye", ResourceLimits::defaults(),
                   ConnManagerConfig{}, true, 10s, 5s, {}};
    return Host::New(thread.executor(), std::move(cfg)).value();
  });
  auto st = thread.run(interop::connect_within(host, {*id, {addr}}, 10s));
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_TRUE(net.wait_event("connected"));
  EXPECT_TRUE(thread.run(close_and_wait(host)));
  auto gone = net.wait_event("disconnected", 0, 10s);
  ASSERT_TRUE(gone);
  if (std::string(GetParam()) == "tcp") {
    EXPECT_EQ(e2e::json_raw(*gone, "goAway"), "0") << *gone;
  }
  EXPECT_EQ(e2e::json_raw(*gone, "closeError"), "null") << *gone;
}

INSTANTIATE_TEST_SUITE_P(Transports, Goodbye, ::testing::Values("tcp", "quic"));

}  // namespace
}  // namespace peerexit::p2p
