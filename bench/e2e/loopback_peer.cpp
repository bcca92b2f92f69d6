/*
 * Acts as the remote server for an agent: it accepts one connection, secures and multiplexes it,
 * answers the authorization and then opens proxy streams over the session. The network work runs
 * in coroutines on one io thread, which share a reference-counted State. The public methods,
 * called from another thread, spawn a coroutine there and wait on a future with a limit. The calls
 * have an order: check ok(), give addr() to the agent, wait for wait_authorized(), then measure.
 * Before a session exists, opening a tunnel or sending a request yields a failure.
 */
#include "loopback_peer.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/identify/message.hpp"
#include "p2p/identify/service.hpp"
#include "p2p/mss/negotiate.hpp"
#include "p2p/tls/transport.hpp"
#include "p2p/yamux/session.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/errors.hpp"

namespace peerexit::bench {

using p2p::StreamPtr;

struct LoopbackPeer::State {
  asio::io_context io;
  // Keeps run() from returning while no operation is pending, for example between two
  // measurements.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::tcp::acceptor acc{io};
  // Doubles as the success flag: it is set before the io thread starts, and ok() tests it for
  // null.
  std::shared_ptr<p2p::tls::Identity> id;
  std::shared_ptr<p2p::yamux::Session> session;  // io thread only
  std::vector<StreamPtr> held;                   // io thread only
  // Atomic because the io thread sets it while wait_authorized polls it from the caller's thread.
  std::atomic<bool> authorized{false};
};

namespace {

using State = LoopbackPeer::State;

// Handles streams that the agent opens. Identify is the one protocol accepted; for another
// proposal the coroutine ends and lets go of the stream.
awaitable<void> answer_identify(StreamPtr s) {
  auto proto = co_await p2p::mss::negotiate(*s, [](std::string_view p) { return p == p2p::identify::kProtocol; });
  if (!proto) co_return;
  p2p::identify::Message m;
  m.agent_version = "bench-server";
  co_await p2p::identify::respond(*s, m);
}

// Reads exactly buf.size() bytes; false when the stream ended first.
awaitable<bool> read_exactly(ByteStream& s, asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  for (std::size_t got = 0; got < buf.size();) {
    error_code ec;
    got += co_await s.read_some(asio::buffer(p + got, buf.size() - got), ec);
    if (ec) co_return false;
  }
  co_return true;
}

// The agent's length-prefixed authorization frame, answered with "1".
awaitable<void> authorize(std::shared_ptr<State> st) {
  auto s = co_await st->session->open_stream();
  if (!s || !co_await p2p::mss::select_one(**s, "/authorization/0.0.1")) co_return;
  unsigned char len[4];
  if (!co_await read_exactly(**s, asio::buffer(len))) co_return;
  // The length is four bytes, most significant first: 00 00 01 02 means 256 + 2 = 258.
  std::string body(std::size_t(len[0]) << 24 | std::size_t(len[1]) << 16 | std::size_t(len[2]) << 8 | len[3], '\0');
  if (body.size() > (64u << 10) || !co_await read_exactly(**s, asio::buffer(body))) co_return;
  // The same framing for the answer: a length of 1, then the character '1'. The agent's frame is
  // read but its content is not looked at.
  static const char kYes[] = {0, 0, 0, 1, '1'};
  error_code ec;
  co_await (*s)->write_all(asio::buffer(kYes), ec);
  (*s)->close();
  // Set last, once the answer is written. By then the session is in place, so a caller that has
  // seen the flag can open streams.
  if (!ec) st->authorized = true;
}

// Takes one connection in the life of the peer. A failure on the way just ends the coroutine, and
// the caller notices it as wait_authorized running out.
awaitable<void> accept_agent(std::shared_ptr<State> st) {
  error_code ec;
  auto sock = co_await st->acc.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  auto ex = sock.get_executor();
  auto sec = co_await p2p::tls::secure_inbound(Context::with_timeout(ex, std::chrono::seconds(10)), std::move(sock),
                                              st->id);
  if (!sec) co_return;
  // An empty muxer means that the TLS handshake did not settle one, so yamux has to be negotiated
  // on the secured stream first. Otherwise that exchange is skipped.
  if (sec->muxer.empty() &&
      !co_await p2p::mss::negotiate(*sec->stream, [](std::string_view p) { return p == p2p::tls::kYamux; }))
    co_return;
  st->session = p2p::yamux::Session::make(std::move(sec->stream), false);
  // The handler has to be in place before start(), as the agent may open a stream at once. It
  // captures the executor and not st, since State owns the session and a captured st would close
  // an ownership cycle.
  st->session->set_accept_handler(
      [ex](StreamPtr s) { asio::co_spawn(ex, answer_identify(std::move(s)), asio::detached); });
  st->session->start();
  co_await authorize(st);
}

// Opens "/proxy/0.0.1" as the network's servers do (go-libp2p's NewStream
// once identify has named the protocol): the proposal leaves with the
// request, and the echo is read before the reply, so negotiating costs no
// round trip of its own.
awaitable<StreamPtr> open_proxy_stream(std::shared_ptr<State> st, const std::string& request) {
  if (!st->session) co_return nullptr;
  auto s = co_await st->session->open_stream();
  if (!s) co_return nullptr;
  constexpr std::string_view kProxy = "/proxy/0.0.1";
  // Both negotiation messages and the request go into one buffer and one write. The answers must
  // then be read in the same order: the protocol header first, then the echoed name.
  std::string out;
  p2p::mss::append_message(out, p2p::mss::kProtocolId);
  p2p::mss::append_message(out, kProxy);
  out += request;
  error_code ec;
  co_await (*s)->write_all(asio::buffer(out), ec);
  if (ec) co_return nullptr;
  auto header = co_await p2p::mss::read_message(**s);
  if (!header || *header != p2p::mss::kProtocolId) co_return nullptr;
  auto echo = co_await p2p::mss::read_message(**s);
  // A peer that refuses the protocol answers with something other than the name, which ends up
  // here as a null stream.
  if (!echo || *echo != kProxy) co_return nullptr;
  co_return *s;
}

// Opens "/proxy/0.0.1", sends the CONNECT and reads the reply head.
awaitable<StreamPtr> open_tunnel(std::shared_ptr<State> st, std::string request) {
  auto s = co_await open_proxy_stream(st, request);
  if (!s) co_return nullptr;
  error_code ec;
  std::string head;
  char c;
  // Reads one byte at a time so that nothing after the blank line is consumed; those bytes belong
  // to whoever uses the tunnel next. The size test comes first because size() - 4 would wrap
  // around on a shorter head.
  while (!ec && head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    std::size_t n = co_await s->read_some(asio::buffer(&c, 1), ec);
    if (n == 1) head += c;
  }
  if (ec || head.rfind("HTTP/1.1 200", 0) != 0) co_return nullptr;
  co_return s;
}

// Runs as a detached coroutine next to the reader, and its own StreamPtr keeps the stream alive
// until it ends. A failed write stops it silently; the reader then comes up short and reports the
// failure.
awaitable<void> write_bytes(StreamPtr s, long bytes) {
  static const std::vector<char> chunk(1 << 16, 'x');
  error_code ec;
  for (long left = bytes; left > 0 && !ec;) {
    auto n = static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
    co_await s->write_all(asio::buffer(chunk.data(), n), ec);
    left -= static_cast<long>(n);
  }
}

awaitable<void> echo_tunnel(std::shared_ptr<State> st, std::string request, long bytes,
                           std::shared_ptr<std::promise<std::optional<double>>> done, bool reset = false) {
  auto s = co_await open_tunnel(st, std::move(request));
  if (!s) {
    done->set_value(std::nullopt);
    co_return;
  }
  // The clock starts after the CONNECT reply, so opening the stream and dialing the target are not
  // part of the result.
  const auto t0 = SteadyClock::now();
  // Sending and reading have to overlap. With an echoing target, writing everything first could
  // fill the flow-control windows and stall both directions.
  asio::co_spawn(st->io, write_bytes(s, bytes), asio::detached);
  std::vector<char> buf(1 << 16);
  long got = 0;
  error_code ec;
  while (got < bytes && !ec) got += static_cast<long>(co_await s->read_some(asio::buffer(buf), ec));
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (reset) {
    s->reset();
  } else {
    s->close();
  }
  // Each path sets the promise once, as a caller may be waiting on it. The byte count must match
  // exactly; fewer or more gives nullopt.
  done->set_value(got == bytes ? std::optional<double>(secs) : std::nullopt);
}

awaitable<void> exchange(std::shared_ptr<State> st, std::string request,
                         std::shared_ptr<std::promise<std::optional<double>>> done) {
  // Started before the stream is opened, unlike in echo_tunnel, so the time covers negotiation,
  // request and answer.
  const auto t0 = SteadyClock::now();
  if (!st->session) {
    done->set_value(std::nullopt);
    co_return;
  }
  auto s = co_await open_proxy_stream(st, request);
  if (!s) {
    done->set_value(std::nullopt);
    co_return;
  }
  // Ends our direction while the answer can still come in, which tells the agent that the request
  // is complete.
  s->close_write();
  error_code ec;
  char buf[4096];
  std::size_t got = 0;
  while (!ec && got < (1u << 20)) got += co_await s->read_some(asio::buffer(buf), ec);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  s->close();
  // Success needs a regular end of stream and at least one byte. An answer that reaches the 1 MiB
  // cap leaves ec unset and counts as failed; the HTTP status is not checked.
  done->set_value(ec == errc::eof && got > 0 ? std::optional<double>(secs) : std::nullopt);
}

awaitable<void> hold_tunnel(std::shared_ptr<State> st, std::string request, std::shared_ptr<std::promise<bool>> done) {
  auto s = co_await open_tunnel(st, std::move(request));
  // Stored before the promise is set, so a tunnel that open_tunnels has counted is already there
  // for close_tunnels to reset.
  if (s) st->held.push_back(s);
  done->set_value(s != nullptr);
}

std::string connect_request(const std::string& host_port) {
  return "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n";
}

}  // namespace

// Each failure leaves the identity null and the thread unstarted, so the object can still be
// destroyed as usual and ok() reports false.
LoopbackPeer::LoopbackPeer() : st_(std::make_shared<State>()) {
  auto key = crypto::PrivateKey::generate_ed25519();
  if (!key) return;
  auto id = p2p::tls::Identity::make(*key);
  if (!id) return;
  st_->id = *id;
  error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st_->acc.open(ep.protocol(), ec);
  if (!ec) st_->acc.bind(ep, ec);
  if (!ec) st_->acc.listen(4, ec);
  if (ec) {
    st_->id.reset();
    return;
  }
  // Queued before the thread exists, so the accept is the first work that run() finds.
  asio::co_spawn(st_->io, accept_agent(st_), asio::detached);
  thread_ = std::thread([st = st_] { st->io.run(); });
}

LoopbackPeer::~LoopbackPeer() {
  // The session, acceptor and held streams belong to the io thread, so the cleanup is posted
  // there. stop() comes last, and the join below then waits until the handler has run.
  asio::post(st_->io, [st = st_] {
    if (st->session) st->session->close();
    error_code ec;
    st->acc.close(ec);
    st->held.clear();
    st->work.reset();
    st->io.stop();
  });
  if (thread_.joinable()) thread_.join();
}

bool LoopbackPeer::ok() const { return st_->id != nullptr; }

std::string LoopbackPeer::addr() const {
  // Without an identity there may be no bound port to ask for, so the address is empty.
  if (!ok()) return "";
  return "/ip4/127.0.0.1/tcp/" + std::to_string(st_->acc.local_endpoint().port()) + "/p2p/" +
         st_->id->id().to_string();
}

bool LoopbackPeer::wait_authorized(std::chrono::seconds limit) const {
  const auto until = SteadyClock::now() + limit;
  while (!st_->authorized && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Reads the flag once more, so an authorization that arrived during the last 10 ms sleep still
  // counts.
  return st_->authorized;
}

std::optional<double> LoopbackPeer::tunnel(const std::string& host_port, long bytes, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<std::optional<double>>>();
  auto result = done->get_future();
  asio::co_spawn(st_->io, echo_tunnel(st_, connect_request(host_port), bytes, done), asio::detached);
  // Giving up here does not cancel the coroutine. It shares ownership of the promise, so setting a
  // late result stays valid after this method has returned.
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::optional<double> LoopbackPeer::tunnels(const std::string& host_port, long bytes, int count,
                                            std::chrono::seconds limit) {
  std::vector<std::future<std::optional<double>>> results;
  const auto t0 = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    auto done = std::make_shared<std::promise<std::optional<double>>>();
    results.push_back(done->get_future());
    // The tunnels are started without waiting in between, and bytes / count drops a remainder. The
    // last argument makes each one end with a reset instead of a close.
    asio::co_spawn(st_->io, echo_tunnel(st_, connect_request(host_port), bytes / count, done, true), asio::detached);
  }
  // One deadline for the whole group: with a limit of 30 s, 16 tunnels are waited on for about 30
  // s together, not 30 s each.
  const auto until = t0 + limit;
  bool ok = true;
  // ok stands last so that an earlier failure does not skip the wait for the remaining tunnels.
  // get() is reached only when the future is ready.
  for (auto& r : results) ok = r.wait_until(until) == std::future_status::ready && r.get() && ok;
  if (!ok) return std::nullopt;
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

std::optional<double> LoopbackPeer::request(const std::string& request, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<std::optional<double>>>();
  auto result = done->get_future();
  asio::co_spawn(st_->io, exchange(st_, request, done), asio::detached);
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

int LoopbackPeer::open_tunnels(const std::string& host_port, int count, std::chrono::seconds limit) {
  std::vector<std::future<bool>> results;
  for (int i = 0; i < count; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    results.push_back(done->get_future());
    asio::co_spawn(st_->io, hold_tunnel(st_, connect_request(host_port), done), asio::detached);
  }
  // Shared by the tunnels as well. After it has passed, wait_until returns at once, but results
  // that are already there are still added, one per true.
  const auto until = SteadyClock::now() + limit;
  int opened = 0;
  for (auto& r : results)
    opened += r.wait_until(until) == std::future_status::ready && r.get();
  return opened;
}

void LoopbackPeer::close_tunnels() {
  // Returns before the resets have happened; they run on the io thread, which owns the list.
  asio::post(st_->io, [st = st_] {
    for (auto& s : st->held) s->reset();
    st->held.clear();
  });
}

}  // namespace peerexit::bench
