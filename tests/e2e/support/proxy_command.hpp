#pragma once
// One plain request through the agent, sent by the test network's server
// peer on a "/proxy/0.0.1" stream: what came back and how the stream ended.
#include <optional>
#include <string>

#include "support/base64.hpp"
#include "support/json_line.hpp"
#include "support/testnet.hpp"

namespace peerexit::e2e {

struct Reply {
  std::string data;
  std::string closed;
};

inline std::optional<Reply> proxy(TestNet& net, const std::string& request) {
  auto line = net.command("proxy", R"("request":")" + base64(request) + R"(","timeoutMs":20000)");
  if (!line || json_raw(*line, "error")) return std::nullopt;
  return Reply{unbase64(json_string(*line, "response").value_or("")), json_string(*line, "closed").value_or("")};
}

}  // namespace peerexit::e2e
