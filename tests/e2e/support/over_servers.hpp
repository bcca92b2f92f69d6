#pragma once
// A fixture for end-to-end scenarios that must hold against every server
// peer (js-libp2p, go-libp2p) over every transport (TCP, QUIC): the server
// listens on the parameter's transport only, and the agent's "protocol"
// filter keeps that address.
//
//   class MySuite : public OverServers {};
//   TEST_P(MySuite, Works) { TestNet net(options({.apiKey = "abc"})); ... }
//   INSTANTIATE_TEST_SUITE_P(Servers, MySuite, ::testing::ValuesIn(all_server_transports()),
//                            over_servers_name);
#include <gtest/gtest.h>

#include "support/required_tool.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {

class OverServers : public ::testing::TestWithParam<ServerTransport> {
 protected:
  void SetUp() override {
    if (peerexit::testing::lacks_tool(missing_server(GetParam().server))) return;
  }
  const std::string& server() const { return GetParam().server; }
  const std::string& transport() const { return GetParam().transport; }
  TestNetOptions options(TestNetOptions o = {}) const {
    o.server = GetParam().server;
    o.transport = GetParam().transport;
    return o;
  }
  std::vector<std::string> args(std::string key, std::string servers, std::vector<std::string> extra = {}) const {
    if (GetParam().transport == "quic") extra.push_back("-protocol=quic-v1");
    return Agent::args(std::move(key), std::move(servers), std::move(extra));
  }
};

inline std::string over_servers_name(const ::testing::TestParamInfo<ServerTransport>& info) {
  return server_transport_name(info.param);
}

}  // namespace peerexit::e2e
