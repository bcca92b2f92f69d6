/*
 * Dials a target by looking its name up and trying the addresses in turn until one connects. Each
 * dial wraps the stored connect function so that the end of its own context closes the socket
 * under way. Dial checks that context after the lookup and after each failed connect, which turns
 * whatever error the cut caused into one "canceled" error. DialContext applies the same wrapping
 * to system_dial instead of the configured resolver.
 */
#include "dialer/basic.hpp"

#include <algorithm>
#include <optional>

#include "dialer/tcp_conn.hpp"
#include "util/errors.hpp"

namespace peerexit::dialer {
namespace {

Error canceled(const std::string& host) {
  return Error(make_error_code(errc::canceled), "dial tcp " + host + ": operation was canceled");
}

// One connect that also ends, its socket closed, when `stop` does.
awaitable<void> connect_until(ConnectFn inner, Context stop, asio::ip::tcp::socket& socket,
                              asio::ip::tcp::endpoint ep, error_code& ec) {
  // A context that has already ended opens no connection: the caller gets operation_aborted at
  // once.
  if (stop.done()) {
    ec = asio::error::operation_aborted;
    co_return;
  }
  // Closing the socket makes the pending connect complete with an error, which is what resumes the
  // coroutine below.
  auto cut = stop.on_done([&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  // An empty inner means no replacement was given, so asio connects.
  if (inner) {
    co_await inner(socket, ep, ec);
  } else {
    co_await socket.async_connect(ep, asio::redirect_error(use_awaitable, ec));
  }
}

// `opts` with connects that `stop` ends.
DialOptions stoppable(DialOptions opts, Context stop) {
  // Not a coroutine itself: it hands its captures to one by value.
  opts.connect = [inner = std::move(opts.connect), stop](asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint ep,
                                                         error_code& ec) {
    return connect_until(inner, stop, socket, ep, ec);
  };
  // opts is a copy, so the caller's options keep their unwrapped connect and wrappers do not pile
  // up from dial to dial.
  return opts;
}

}  // namespace

Basic::Basic(std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout, TargetPolicy policy,
             ConnectFn connect)
    : resolver_(std::move(resolver)), opts_{policy, dialTimeout, std::move(connect)} {}

std::shared_ptr<Basic> NewBasicDialer(std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout) {
  return NewBasicDialer(std::move(resolver), dialTimeout, TargetPolicy::from_environment());
}

std::shared_ptr<Basic> NewBasicDialer(std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout,
                                      TargetPolicy policy, ConnectFn connect) {
  return std::make_shared<Basic>(std::move(resolver), dialTimeout, policy, std::move(connect));
}

awaitable<Result<std::unique_ptr<ByteStream>>> Basic::Dial(std::string host, std::string port, Family family,
                                                           Context stop) {
  // A tunnel goes to port 443 and nowhere else: another port is refused,
  // never quietly replaced.
  if (port != kConnectPort)
    co_return fail(Error(make_error_code(policy_errc::port_not_allowed), "port not allowed"));

  auto found = co_await resolver_->Lookup(stop, host);
  // Tested before the lookup's own result, so an interrupted lookup reports the cancellation and
  // not a resolver error.
  if (stop.done()) co_return fail(canceled(host));
  if (!found) co_return fail(found.error());
  const DialOptions opts = stoppable(opts_, stop);

  constexpr unsigned short kPort = 443;
  // The time limit covers the connects, not the lookup (which has its own).
  const auto deadline = dial_deadline(opts_);
  // Stays empty when no address was tried, for instance when all were of the wrong family;
  // kFailedDial is returned then.
  std::optional<Error> last;
  const auto& texts = found->addrs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& text = texts[i];
    if (family == Family::ipv6_only && std::count(text.begin(), text.end(), ':') < 2) continue;
    error_code ec;
    auto ip = asio::ip::make_address(text, ec);
    if (ec) {
      last = Error("dial tcp " + text + ":" + std::to_string(kPort) + ": invalid IP address");
      continue;
    }
    // The last argument counts the addresses left, this one included: 3, 2, 1 for a list of three.
    // Skipped ones count too.
    auto conn = co_await connect_tcp(asio::ip::tcp::endpoint(ip, kPort), opts,
                                    partial_deadline(deadline, texts.size() - i));
    if (conn) co_return std::move(*conn);
    // Comes after the success return, so a connection already made is handed over even if the
    // context has just ended.
    if (stop.done()) co_return fail(canceled(host));
    last = conn.error();
  }
  if (last) co_return fail(*last);
  co_return fail(kFailedDial);
}

Result<DialFunc> Basic::DialContext() {
  // Captures a copy of the options instead of this, and each call ties its connects to the context
  // it is given.
  return [opts = opts_](const Context& ctx, std::string network, std::string address) {
    return system_dial(ctx, std::move(network), std::move(address), stoppable(opts, ctx));
  };
}

}  // namespace peerexit::dialer
