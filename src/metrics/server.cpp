#include "metrics/server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <charconv>
#include <list>
#include <optional>

#include "metrics/exporter.hpp"
#include "metrics/stats.hpp"

namespace peerexit::metrics {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

// A scraper sends a short request; anything longer is not one.
constexpr std::uint32_t kMaxRequestHead = 8 * 1024;
// A scraper sends its request as soon as it has connected: a connection
// without a whole request head by then is idle and goes.
constexpr auto kHeadLimit = 2s;
// The whole exchange, the answer included.
constexpr auto kConnectionLimit = 10s;
// After the answer, what the client still sends (a body we do not read) is
// read and dropped for a while: closing a socket with unread data resets
// the connection, and the answer may be lost with it.
constexpr auto kLingerLimit = 1s;
constexpr std::size_t kMaxLinger = 64 * 1024;
// Scrapers connect one at a time; beyond this many at once the oldest idle
// connection makes room, or (when none is idle) the new one is turned away.
constexpr std::size_t kMaxConnections = 8;
// A failed accept (out of descriptors, most likely) fails again at once
// until some are freed: accepting pauses instead, longer each time.
constexpr auto kFirstPause = 100ms;
constexpr auto kLongestPause = 1s;

// One accepted connection. Its coroutine owns it; the acceptor may only
// end it to make room, which its coroutine then sees as a failed read.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}

  void end() {
    ended = true;
    error_code ec;
    socket.close(ec);
  }

  tcp::socket socket;
  asio::steady_timer deadline;
  // Waiting for the client (its request head, or the end of what it
  // sends after the answer): the connection may make room for a new one.
  bool idle = true;
  bool ended = false;
};

}  // namespace

struct Server::State {
  explicit State(asio::any_io_executor ex) : acceptor(ex), pause(ex) {}
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  Exporter exporter;
  std::list<std::shared_ptr<Connection>> connections;  // oldest first
};

namespace {

// The time limit closes the socket, which ends whichever step is waiting.
void set_deadline(const std::shared_ptr<Connection>& c, SteadyClock::time_point when) {
  c->deadline.expires_at(when);
  c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->end();
  });
}

http::response<http::string_body> answer(const http::request<http::empty_body>& req, Exporter& exporter) {
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "method not allowed\n";
  } else if (req.target() != "/metrics") {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = exporter.render(stats().snapshot());
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
      return res;
    }
  }
  res.prepare_payload();
  return res;
}

// Reads and drops what the client still sends, until it ends its side, the
// limit passes or enough has come.
awaitable<void> linger(std::shared_ptr<Connection> c) {
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c->idle = true;
  set_deadline(c, SteadyClock::now() + kLingerLimit);
  char sink[4096];
  for (std::size_t dropped = 0; dropped < kMaxLinger;) {
    dropped += co_await c->socket.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

awaitable<void> serve_connection(std::shared_ptr<Server::State> state, std::shared_ptr<Connection> c) {
  const auto started = SteadyClock::now();
  set_deadline(c, started + kHeadLimit);
  // Only the head is read: a body is never wanted, and the answer (405 for
  // every method but GET and HEAD) does not depend on it.
  error_code ec;
  boost::beast::flat_buffer buffer(kMaxRequestHead);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHead);
  co_await http::async_read_header(c->socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
  std::optional<http::response<http::string_body>> res;
  if (!ec) {
    res = answer(parser.get(), state->exporter);
  } else if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    res.emplace(http::status::request_header_fields_too_large, 11);
    res->keep_alive(false);
    res->prepare_payload();
  }
  if (res && !c->ended) {
    c->idle = false;
    set_deadline(c, started + kConnectionLimit);
    co_await http::async_write(c->socket, *res, asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await linger(c);
  }
  c->end();
  c->deadline.cancel();
  state->connections.remove(c);
}

// Room for one more connection: a free place, or the oldest idle
// connection ended for it. False when every place is busy answering.
bool make_room(Server::State& state) {
  std::size_t open = 0;
  Connection* oldest_idle = nullptr;
  for (const auto& c : state.connections) {
    if (c->ended) continue;  // its coroutine has yet to see it
    ++open;
    if (c->idle && oldest_idle == nullptr) oldest_idle = c.get();
  }
  if (open < kMaxConnections) return true;
  if (oldest_idle == nullptr) return false;
  oldest_idle->end();
  return true;
}

awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
  auto pause = SteadyClock::duration(kFirstPause);
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec == asio::error::connection_aborted) continue;  // it went before we took it
    if (ec) {
      // The connection waits in the backlog meanwhile.
      state->pause.expires_after(pause);
      co_await state->pause.async_wait(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      pause = std::min<SteadyClock::duration>(pause * 2, kLongestPause);
      continue;
    }
    pause = kFirstPause;
    if (!make_room(*state)) {
      socket.close(ec);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    state->connections.push_back(c);
    asio::co_spawn(state->acceptor.get_executor(), serve_connection(state, std::move(c)), asio::detached);
  }
}

}  // namespace

Result<tcp::endpoint> parse_endpoint(std::string_view address) {
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return fail("metrics address " + std::string(address) + ": want [ip]:port");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("metrics address " + std::string(address) + ": want ip:port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  unsigned n = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || n > 65535) {
    return fail("metrics address " + std::string(address) + ": bad port");
  }
  error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail("metrics address " + std::string(address) + ": not an IP address");
  return tcp::endpoint(ip, static_cast<unsigned short>(n));
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

Result<std::shared_ptr<Server>> Server::start(asio::any_io_executor ex, std::string_view address) {
  auto endpoint = parse_endpoint(address);
  if (!endpoint) return fail(endpoint.error());
  auto state = std::make_shared<State>(ex);
  error_code ec;
  state->acceptor.open(endpoint->protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(*endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("metrics address " + std::string(address) + ": " + ec.message());
  asio::co_spawn(ex, accept_loop(state), asio::detached);
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

tcp::endpoint Server::endpoint() const {
  error_code ec;
  return state_->acceptor.local_endpoint(ec);
}

}  // namespace peerexit::metrics
