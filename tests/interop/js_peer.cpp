/*
 * Runs a Node child process as the remote peer and pairs each command with its answer through a
 * number that grows with every call. The constructor blocks until the ready line, whose id and
 * first address fill the object; events have no number and are matched by name. On our side a
 * coroutine echoes streams, and a thread of its own runs the io_context so that blocking on the
 * child does not stall them.
 */
#include "js_peer.hpp"

#include <filesystem>
#include <stdexcept>

#include "log/json_reader.hpp"
#include "support/json_line.hpp"
#include "util/errors.hpp"

namespace peerexit::interop {
namespace {

std::string script() { return std::string(PEEREXIT_SOURCE_DIR) + "/tools/node/scripts/interop-peer.mjs"; }

bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  // For "/bin:/usr/bin" the passes start at 0 and 5; the last entry sets start to 14, past the
  // size of 13, which ends the loop.
  for (std::size_t start = 0; start <= p.size();) {
    auto end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && std::filesystem::exists(dir + "/" + prog)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> json_strings(std::string_view line, std::string_view key) {
  using Kind = peerexit::testing::JsonValue::Kind;
  auto v = peerexit::testing::JsonReader::parse(line);
  const auto* m = v ? v->get(key) : nullptr;
  if (!m || m->kind != Kind::array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : m->items) {
    // One item of another kind rejects the whole array, while an empty array gives an empty
    // vector, so callers test for that themselves.
    if (item.kind != Kind::string) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

std::string missing_node_tools() {
  if (!on_path("node")) return "node is not installed";
  if (!std::filesystem::exists(std::string(PEEREXIT_SOURCE_DIR) + "/tools/node/node_modules/libp2p")) {
    return "tools/node/node_modules is missing (run scripts/setup)";
  }
  return "";
}

JsPeer::JsPeer(const std::string& key) : proc_({"node", script(), "--key", key}) {
  auto ready = proc_.wait_line(e2e::Process::Stream::out, [](const std::string& l) {
    return l.find("\"event\":\"ready\"") != std::string::npos;
  });
  if (!ready) throw std::runtime_error("js peer did not start");
  auto id = p2p::PeerId::parse(e2e::json_string(*ready, "peerId").value_or(""));
  auto addrs = json_strings(*ready, "addrs");
  if (!id || !addrs || addrs->empty()) throw std::runtime_error("bad ready line: " + *ready);
  auto full = multiaddr::Multiaddr::parse(addrs->front());
  if (!full || !full->split_p2p()) throw std::runtime_error("bad listen address");
  id_ = *id;
  addr_ = full->split_p2p()->first;
}

std::optional<std::string> JsPeer::call(const std::string& cmd, const std::string& members,
                                        std::chrono::milliseconds limit) {
  const int id = next_id_++;
  proc_.write_line("{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\"" + members + "}");
  // The comma or brace checked after the number keeps id 1 from matching an answer that begins
  // {"id":12.
  const std::string tag = "{\"id\":" + std::to_string(id);
  return proc_.wait_line(
      e2e::Process::Stream::out,
      [&](const std::string& l) { return l.rfind(tag + ",", 0) == 0 || l.rfind(tag + "}", 0) == 0; }, 0, limit);
}

std::optional<std::string> JsPeer::wait_event(const std::string& name, std::chrono::milliseconds limit) {
  const std::string tag = "{\"event\":\"" + name + "\"";
  return proc_.wait_line(
      e2e::Process::Stream::out, [&](const std::string& l) { return l.rfind(tag, 0) == 0; }, 0, limit);
}

awaitable<void> echo_stream(p2p::StreamPtr s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  error_code ec;
  for (;;) {
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    if (ec) break;
    co_await s->write_all(asio::buffer(buf.data(), n), ec);
    if (ec) break;
  }
  // End of file means the peer finished its side after all it sent was echoed; any other error, a
  // failed write included, resets the stream.
  if (ec == errc::eof) {
    s->close();
  } else {
    s->reset();
  }
}

awaitable<Status> connect_within(p2p::HostPtr h, p2p::AddrInfo peer, SteadyClock::duration limit) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, limit);
  co_return co_await h->Connect(ctx, peer);
}

// The guard exists before the thread starts, since run() would return at once with no work queued.
NetThread::NetThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}

NetThread::~NetThread() {
  guard_.reset();
  // Stopping makes run() return even with handlers still pending, so the join cannot wait on an
  // unfinished coroutine.
  io_.stop();
  thread_.join();
}

}  // namespace peerexit::interop
