#include "dialer/basic.hpp"

#include <algorithm>
#include <optional>

#include "dialer/tcp_conn.hpp"

namespace peerexit::dialer {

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

awaitable<Result<std::unique_ptr<ByteStream>>> Basic::Dial(std::string host, std::string port, Family family) {
  // A tunnel goes to port 443 and nowhere else: another port is refused,
  // never quietly replaced.
  if (port != kConnectPort)
    co_return fail(Error(make_error_code(policy_errc::port_not_allowed), "port not allowed"));

  auto found = co_await resolver_->Lookup(Context::background(), host);
  if (!found) co_return fail(found.error());

  constexpr unsigned short kPort = 443;
  // The time limit covers the connects, not the lookup (which has its own).
  const auto deadline = dial_deadline(opts_);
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
    auto conn = co_await connect_tcp(asio::ip::tcp::endpoint(ip, kPort), opts_,
                                    partial_deadline(deadline, texts.size() - i));
    if (conn) co_return std::move(*conn);
    last = conn.error();
  }
  if (last) co_return fail(*last);
  co_return fail(kFailedDial);
}

Result<DialFunc> Basic::DialContext() { return system_dial_func(opts_); }

}  // namespace peerexit::dialer
