#include "metrics/server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>

#include "metrics/exporter.hpp"
#include "metrics/stats.hpp"

namespace peerexit::metrics {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper sends a short request; anything longer is not one.
constexpr std::uint32_t kMaxRequestHead = 8 * 1024;
constexpr auto kConnectionLimit = std::chrono::seconds(10);
// Scrapers connect one at a time; more at once than this are turned away.
constexpr int kMaxConnections = 8;

}  // namespace

struct Server::State {
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
  Exporter exporter;
  int connections = 0;
};

namespace {

http::response<http::string_body> answer(const http::request<http::empty_body>& req, Exporter& exporter) {
  http::response<http::string_body> res;
  res.version(11);
  res.keep_alive(false);
  if (req.target() != "/metrics") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "not found\n";
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "method not allowed\n";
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

awaitable<void> serve_connection(std::shared_ptr<Server::State> state, tcp::socket socket) {
  ++state->connections;
  // The time limit closes the socket, which ends whichever step is waiting.
  asio::steady_timer limit(socket.get_executor(), kConnectionLimit);
  limit.async_wait([&socket](error_code ec) {
    if (!ec) socket.close(ec);
  });

  error_code ec;
  boost::beast::flat_buffer buffer(kMaxRequestHead);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHead);
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    auto res = answer(parser.get(), state->exporter);
    co_await http::async_write(socket, res, asio::redirect_error(use_awaitable, ec));
  } else if (ec == http::error::header_limit || ec == http::error::body_limit) {
    http::response<http::string_body> res{http::status::request_header_fields_too_large, 11};
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(socket, res, asio::redirect_error(use_awaitable, ec));
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  limit.cancel();
  --state->connections;
}

awaitable<void> accept_loop(std::shared_ptr<Server::State> state) {
  for (;;) {
    error_code ec;
    tcp::socket socket = co_await state->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
    if (ec) continue;  // a connection that went before we took it
    if (state->connections >= kMaxConnections) {
      socket.close(ec);
      continue;
    }
    asio::co_spawn(state->acceptor.get_executor(), serve_connection(state, std::move(socket)), asio::detached);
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
