/*
 * Hides the differences between a Go and a Node child process behind one set of calls. The peer
 * kind picks the command line, then the first ready or listening line supplies the id and address.
 * Commands go out numbered, and the matching answer is picked from the output in the form that
 * server uses; a js answer reporting no connection is asked again for a while. The echo call
 * builds on this and turns the answer into a byte total or an error text.
 */
#include "server_peer.hpp"

#include <unistd.h>

#include <thread>

#include "js_peer.hpp"
#include "support/json_line.hpp"

namespace peerexit::interop {
namespace {

const std::string kGoPeer = std::string(PEEREXIT_SOURCE_DIR) + "/tools/gopeer/bin/gopeer";

std::vector<std::string> argv_of(const PeerKind& k, std::vector<std::string> extra) {
  std::vector<std::string> a;
  if (k.server == "go") {
    // No authorization: our bare host does not answer it.
    a = {kGoPeer, "--auth", "none", "--transport", k.transport, "--keytype", k.key};
    a.insert(a.end(), extra.begin(), extra.end());
  } else {
    // Each transport has its own script; extra is not passed to either of them.
    const std::string script = k.transport == "quic" ? "quic-peer.mjs" : "interop-peer.mjs";
    a = {"node", std::string(PEEREXIT_SOURCE_DIR) + "/tools/node/scripts/" + script, "--key", k.key};
  }
  return a;
}

}  // namespace

std::string missing_server(const std::string& server) {
  if (server == "go") return ::access(kGoPeer.c_str(), X_OK) == 0 ? "" : "tools/gopeer/bin/gopeer is missing (run scripts/setup)";
  return missing_node_tools();
}

std::string peer_kind_name(const PeerKind& k) { return k.server + "_" + k.transport + "_" + k.key; }

ServerPeer::ServerPeer(PeerKind kind, std::vector<std::string> extra)
    : kind_(kind), proc_(argv_of(kind, std::move(extra))) {
  auto first = proc_.wait_line(e2e::Process::Stream::out, [](const std::string& l) {
    return l.find("\"event\":\"ready\"") != std::string::npos || l.find("\"event\":\"listening\"") != std::string::npos;
  });
  // Failures here return early instead of throwing and leave id_ unset, which is what ok() tests.
  // As id_ is assigned last, a peer that is ok also has its address.
  if (!first) return;
  auto id = p2p::PeerId::parse(e2e::json_string(*first, "peerId").value_or(""));
  auto addrs = json_strings(*first, "addrs");
  if (!id || !addrs || addrs->empty()) return;
  auto full = multiaddr::Multiaddr::parse(addrs->front());
  if (!full) return;
  if (auto split = full->split_p2p()) {
    addr_ = split->first;
  } else {
    addr_ = *full;
  }
  id_ = *id;
}

std::string ServerPeer::echo_protocol() const {
  return kind_.server == "js" && kind_.transport == "quic" ? "/peerexit/test/push/1.0.0" : kEchoProtocol;
}

std::optional<std::string> ServerPeer::call(const std::string& cmd, const std::string& members,
                                            std::chrono::milliseconds limit) {
  // Our side of a handshake may end before the peer's: a command about the
  // connection then finds none yet and is asked again (the go peer waits by
  // itself).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Each attempt sends the command anew under a new id, and limit applies to each attempt alone,
    // so the whole call can last about ten seconds longer than limit.
    auto r = call_once(cmd, members, limit);
    // No answer, a go peer, any other error or a passed deadline ends the loop; in the last case
    // the caller gets the "no connection" line itself.
    if (!r || kind_.server == "go" || e2e::json_string(*r, "error").value_or("").find("no connection") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline) {
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::optional<std::string> ServerPeer::call_once(const std::string& cmd, const std::string& members,
                                                 std::chrono::milliseconds limit) {
  const std::string id = std::to_string(next_id_++);
  proc_.write_line("{\"id\":" + id + ",\"cmd\":\"" + cmd + "\"" + members + "}");
  if (kind_.server == "go") {
    // Go answers are recognised by their members, wherever they stand in the line: a line with the
    // right id but no reply is passed over.
    return proc_.wait_line(
        e2e::Process::Stream::out,
        [&](const std::string& l) { return e2e::json_raw(l, "reply").has_value() && e2e::json_raw(l, "id") == id; }, 0,
        limit);
  }
  // A js answer must begin with its id, and the character after the number is checked so that id 1
  // does not match 12.
  const std::string tag = "{\"id\":" + id;
  return proc_.wait_line(
      e2e::Process::Stream::out,
      [&](const std::string& l) { return l.rfind(tag + ",", 0) == 0 || l.rfind(tag + "}", 0) == 0; }, 0, limit);
}

std::optional<long> ServerPeer::echo(int streams, long bytes, std::string* error) {
  // Over QUIC the js peer takes "push" and reports its total as "received"; the other kinds take
  // "echo" and report "bytes".
  const bool js_quic = kind_.server == "js" && kind_.transport == "quic";
  auto r = call(js_quic ? "push" : "echo", ",\"protocol\":\"" + echo_protocol() + "\",\"streams\":" +
                                               std::to_string(streams) + ",\"bytes\":" + std::to_string(bytes));
  if (!r) {
    *error = "no answer";
    return std::nullopt;
  }
  // An error member is looked for before the total, so its text wins if both are present; *error
  // is written only on failure.
  if (auto e = e2e::json_string(*r, "error")) {
    *error = *e;
    return std::nullopt;
  }
  auto total = e2e::json_raw(*r, js_quic ? "received" : "bytes");
  if (!total) {
    *error = "bad answer: " + *r;
    return std::nullopt;
  }
  return std::stol(*total);
}

}  // namespace peerexit::interop
