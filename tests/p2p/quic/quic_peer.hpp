#pragma once
// The js-libp2p QUIC peer (tools/node/scripts/quic-peer.mjs) in a child
// process, for the QUIC tests and benchmarks.
#include <chrono>
#include <optional>
#include <string>

#include "multiaddr/multiaddr.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "support/json_line.hpp"
#include "support/process.hpp"

namespace peerexit::p2p::quic {

using namespace std::chrono_literals;

class QuicPeer {
 public:
  // key: "ed25519" or "rsa". ok() is false when it did not start.
  explicit QuicPeer(const std::string& key)
      : proc_({"node", std::string(PEEREXIT_SOURCE_DIR) + "/tools/node/scripts/quic-peer.mjs", "--key", key}) {
    auto ready = proc_.wait_line(e2e::Process::Stream::out,
                                [](const std::string& l) { return l.find("\"event\":\"ready\"") != std::string::npos; });
    if (!ready) return;
    // The first listen address: multiaddrs hold no quotes.
    const std::string tag = "\"addrs\":[\"";
    auto first = ready->find(tag);
    if (first == std::string::npos) return;
    first += tag.size();
    auto last = ready->find('"', first);
    if (last == std::string::npos) return;
    auto full = multiaddr::Multiaddr::parse(ready->substr(first, last - first));
    auto id = PeerId::parse(e2e::json_string(*ready, "peerId").value_or(""));
    if (!full || !full->split_p2p() || !id) return;
    addr_ = full->split_p2p()->first;
    id_ = *id;
  }
  bool ok() const { return !id_.empty(); }
  const PeerId& id() const { return id_; }
  const multiaddr::Multiaddr& addr() const { return addr_; }
  e2e::Process& process() { return proc_; }

  // The answer to {"id":n,"cmd":cmd<members>}; "" when none came.
  std::string call(const std::string& cmd, const std::string& members = "") {
    const std::string tag = "{\"id\":" + std::to_string(next_id_++);
    proc_.write_line(tag + ",\"cmd\":\"" + cmd + "\"" + members + "}");
    auto line = proc_.wait_line(
        e2e::Process::Stream::out,
        [&](const std::string& l) { return l.rfind(tag + ",", 0) == 0 || l.rfind(tag + "}", 0) == 0; }, 0, 120s);
    return line.value_or("");
  }
  std::optional<std::string> wait_event(const std::string& name) {
    const std::string tag = "{\"event\":\"" + name + "\"";
    return proc_.wait_line(e2e::Process::Stream::out, [&](const std::string& l) { return l.rfind(tag, 0) == 0; });
  }

 private:
  e2e::Process proc_;
  PeerId id_;
  multiaddr::Multiaddr addr_;
  int next_id_ = 1;
};

}  // namespace peerexit::p2p::quic
