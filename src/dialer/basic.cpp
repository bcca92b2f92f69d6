#include "dialer/basic.hpp"

#include <algorithm>
#include <optional>

#include "dialer/tcp_conn.hpp"

namespace peerexit::dialer {

namespace {

// A CONNECT authority split at its last colon, brackets off an IPv6
// literal: "[::1]:443" -> "::1", "443". False when there is no port.
bool splitAuthority(std::string_view in, std::string& host, std::string& port) {
  auto colon = in.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto h = in.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(in.substr(colon + 1));
  return true;
}

}  // namespace

Basic::Basic(std::string ipv4HeaderKey, std::string ipv6HeaderKey, std::shared_ptr<dns::DNS> resolver,
             std::chrono::nanoseconds dialTimeout, TargetPolicy policy, ConnectFn connect)
    : ipv4HeaderKey_(std::move(ipv4HeaderKey)),
      ipv6HeaderKey_(std::move(ipv6HeaderKey)),
      resolver_(std::move(resolver)),
      opts_{policy, dialTimeout, std::move(connect)} {}

std::shared_ptr<Basic> NewBasicDialer(std::string ipv4HeaderKey, std::string ipv6HeaderKey,
                                      std::shared_ptr<dns::DNS> resolver,
                                      std::chrono::nanoseconds dialTimeout) {
  return NewBasicDialer(std::move(ipv4HeaderKey), std::move(ipv6HeaderKey), std::move(resolver), dialTimeout,
                        TargetPolicy::fromEnvironment());
}

std::shared_ptr<Basic> NewBasicDialer(std::string ipv4HeaderKey, std::string ipv6HeaderKey,
                                      std::shared_ptr<dns::DNS> resolver, std::chrono::nanoseconds dialTimeout,
                                      TargetPolicy policy, ConnectFn connect) {
  return std::make_shared<Basic>(std::move(ipv4HeaderKey), std::move(ipv6HeaderKey), std::move(resolver),
                                 dialTimeout, policy, std::move(connect));
}

awaitable<Result<std::unique_ptr<ByteStream>>> Basic::Dial(Request& req) {
  bool wants_v6 = !req.header.get(ipv6HeaderKey_).empty();
  if (wants_v6) req.header.del(ipv6HeaderKey_);
  bool only_v6 = wants_v6;
  if (!req.header.get(ipv4HeaderKey_).empty()) {
    req.header.del(ipv4HeaderKey_);
    only_v6 = false;
  }

  // A tunnel goes to port 443 and nowhere else: another port is refused,
  // never quietly replaced.
  const bool is_connect = req.method == "CONNECT";
  std::string name, port_text;
  bool has_port = splitAuthority(req.host, name, port_text);
  if (is_connect && (!has_port || port_text != kConnectPort))
    co_return fail(Error(make_error_code(policy_errc::port_not_allowed), "port not allowed"));
  if (!has_port) name = req.host;

  auto found = co_await resolver_->Lookup(Context::background(), name);
  if (!found) co_return fail(found.error());

  const unsigned short port = is_connect ? 443 : 80;
  // The time limit covers the connects, not the lookup (which has its own).
  const auto deadline = dialDeadline(opts_);
  std::optional<Error> last;
  const auto& texts = found->addrs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& text = texts[i];
    if (only_v6 && std::count(text.begin(), text.end(), ':') < 2) continue;
    error_code ec;
    auto ip = asio::ip::make_address(text, ec);
    if (ec) {
      last = Error("dial tcp " + text + ":" + std::to_string(port) + ": invalid IP address");
      continue;
    }
    auto conn = co_await connectTCP(asio::ip::tcp::endpoint(ip, port), opts_,
                                    partialDeadline(deadline, texts.size() - i));
    if (conn) co_return std::move(*conn);
    last = conn.error();
  }
  if (last) co_return fail(*last);
  co_return fail(kFailedDial);
}

Result<DialFunc> Basic::DialContext(Request& req) {
  if (!req.header.get(ipv6HeaderKey_).empty()) req.header.del(ipv6HeaderKey_);
  if (!req.header.get(ipv4HeaderKey_).empty()) req.header.del(ipv4HeaderKey_);
  return systemDialFunc(opts_);
}

}  // namespace peerexit::dialer
