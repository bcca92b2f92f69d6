/*
 * Drives the two programs of an end-to-end test, a libp2p server peer and the agent, as child
 * processes. The server announces its addresses in its first output line, then takes JSON commands
 * on standard input and answers on standard output with the same id. Events are picked from its
 * output and agent messages from standard error, by matching one JSON member per line. It also
 * checks which servers can run here and reserves a port that refuses connections.
 */
#include "support/testnet.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace peerexit::e2e {
namespace {

constexpr const char* kGoPeer = PEEREXIT_SOURCE_DIR "/tools/gopeer/bin/gopeer";

std::vector<std::string> testnet_args(const TestNetOptions& o) {
  std::vector<std::string> a;
  if (o.server == "go") {
    a = {kGoPeer};
  } else {
    a = {"node", PEEREXIT_SOURCE_DIR "/tools/testnet/main.mjs"};
  }
  a.insert(a.end(), {"--port", std::to_string(o.port), "--key", o.apiKey, "--auth", o.auth});
  if (o.deny) a.push_back("--deny");
  // TCP is passed by leaving the option out, so a flag appears only for another transport.
  if (o.transport != "tcp") a.insert(a.end(), {"--transport", o.transport});
  if (!o.identity.empty()) a.insert(a.end(), {"--identity", o.identity});
  a.insert(a.end(), o.extra.begin(), o.extra.end());
  return a;
}

// Tests each PATH directory in turn and skips empty entries: "/bin::/usr/bin" tries /bin and
// /usr/bin only.
bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  for (std::size_t start = 0; start <= p.size();) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (end > start && ::access((p.substr(start, end - start) + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool is_event(const std::string& line, std::string_view event) {
  // A line that is not JSON or has no event gives nullopt, which never equals the wanted name.
  return json_string(line, "event") == std::optional<std::string>(std::string(event));
}

}  // namespace

// An empty result means the server can run; otherwise the text says what is missing.
std::string missing_server(std::string_view server) {
  if (server == "go") {
    return ::access(kGoPeer, X_OK) == 0 ? "" : "tools/gopeer/bin/gopeer is missing (run scripts/setup)";
  }
  if (!on_path("node")) return "node is not installed";
  if (::access(PEEREXIT_SOURCE_DIR "/tools/node/node_modules/libp2p", F_OK) != 0) {
    return "tools/node/node_modules is missing (run scripts/setup)";
  }
  return "";
}

std::vector<ServerTransport> all_server_transports() {
  return {{"js", "tcp"}, {"js", "quic"}, {"go", "tcp"}, {"go", "quic"}};
}

std::string server_transport_name(const ServerTransport& p) { return p.server + "_" + p.transport; }

TestNet::TestNet(TestNetOptions opts) : proc_(testnet_args(opts)) {
  // Blocks until the server prints something. If that first line is not the listening event, or
  // none comes, the addresses and peer id stay empty.
  auto first = proc_.wait_line(Process::Stream::out, [](const std::string&) { return true; });
  if (!first || !is_event(*first, "listening")) return;
  addr_ = json_string(*first, "addr").value_or("");
  peer_id_ = json_string(*first, "peerId").value_or("");
  // "addrs" is a JSON array of strings, read from the line itself:
  // multiaddrs hold no quotes or brackets.
  const std::string tag = "\"addrs\":[";
  if (auto at = first->find(tag); at != std::string::npos) {
    // The length runs from the end of the tag to the closing bracket. In {"addrs":["/a","/b"]} the
    // tag starts at 1 and is 9 long and the bracket is at 19, so 19 - 1 - 9 = 9 characters are
    // taken.
    const std::string list = first->substr(at + tag.size(), first->find(']', at) - at - tag.size());
    for (std::size_t q = list.find('"'); q != std::string::npos; q = list.find('"', q)) {
      auto end = list.find('"', q + 1);
      if (end == std::string::npos) break;
      addrs_.push_back(list.substr(q + 1, end - q - 1));
      // Steps past the closing quote, so the next search finds an opening one.
      q = end + 1;
    }
  }
}

// Asks for a clean stop and closes the input, then allows 10 seconds before SIGKILL. The process
// member is destroyed after this body and reaps a killed child.
TestNet::~TestNet() {
  proc_.write_line(R"({"cmd":"stop"})");
  proc_.close_stdin();
  if (!proc_.wait(10s)) proc_.signal(SIGKILL);
}

// The fields are raw JSON members without braces. With id 7 and the field "x":1, the command
// "proxy" is sent as {"cmd":"proxy","id":7,"x":1}.
std::optional<std::string> TestNet::command(std::string_view cmd, std::string_view fields,
                                            std::chrono::milliseconds limit) {
  const int id = next_id_++;
  std::string line = R"({"cmd":)" + json_quote(cmd) + R"(,"id":)" + std::to_string(id);
  if (!fields.empty()) line += "," + std::string(fields);
  line += "}";
  proc_.write_line(line);
  const std::string want = std::to_string(id);
  return proc_.wait_line(Process::Stream::out, [&](const std::string& l) {
    return json_raw(l, "reply").has_value() && json_raw(l, "id") == std::optional<std::string>(want);
  }, 0, limit);
}

std::optional<std::string> TestNet::wait_event(std::string_view event, std::size_t from,
                                              std::chrono::milliseconds limit, std::size_t* at) {
  // To wait for a later event of the same name, pass the index stored in *at plus one as the next
  // start; the same start finds the same line again.
  return proc_.wait_line(Process::Stream::out, [&](const std::string& l) { return is_event(l, event); }, from,
                        limit, at);
}

std::vector<std::string> TestNet::events(std::string_view event) const {
  std::vector<std::string> out;
  for (auto& l : proc_.lines(Process::Stream::out)) {
    if (is_event(l, event)) out.push_back(l);
  }
  return out;
}

std::string Agent::binary() { return PEEREXIT_BINARY_DIR "/peerexit"; }

std::vector<std::string> Agent::args(std::string key, std::string servers, std::vector<std::string> extra) {
  // The short intervals make connection attempts and failures show up within seconds.
  std::vector<std::string> a = {binary(),
                                "-key=" + key,
                                "-server=" + servers,
                                "-ticker-connect=1s",
                                "-timeout-connect=2s",
                                "-timeout-dial=2s",
                                "-timeout-dns=1s",
                                // Never a public resolver from a test.
                                "-dns=127.0.0.1:53"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

Agent::Agent(std::vector<std::string> args, const std::vector<std::string>& env) : proc_(std::move(args), env) {}

std::optional<std::string> Agent::wait_log(std::string_view msg, std::size_t from, std::chrono::milliseconds limit,
                                          std::size_t* at) {
  const std::optional<std::string> want{std::string(msg)};
  // The message must match exactly, and lines that are not JSON are passed over.
  return proc_.wait_line(Process::Stream::err, [&](const std::string& l) { return json_string(l, "msg") == want; },
                        from, limit, at);
}

std::vector<std::string> Agent::logs(std::string_view msg) const {
  const std::optional<std::string> want{std::string(msg)};
  std::vector<std::string> out;
  for (auto& l : logs()) {
    if (json_string(l, "msg") == want) out.push_back(l);
  }
  return out;
}

void Agent::interrupt() { proc_.signal(SIGINT); }

// Binds a loopback port without ever listening on it, so connections are refused while the open
// socket keeps other programs from taking the number.
ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port field is still zero here, which lets the kernel choose; getsockname then reports the
  // choice. If a step fails, the port is not set.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port_ = ntohs(sa.sin_port);
  }
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::addr(std::string_view peer) const {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(port_) + "/p2p/" + std::string(peer);
}

}  // namespace peerexit::e2e
