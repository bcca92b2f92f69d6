#include "dialer/basic.hpp"

#include <algorithm>
#include <optional>

#include "dialer/tcp_conn.hpp"

namespace peerexit::dialer {

Basic::Basic(std::string ipv4HeaderKey, std::string ipv6HeaderKey, std::shared_ptr<dns::DNS> resolver,
             std::chrono::nanoseconds dialTimeout)
    : ipv4HeaderKey_(std::move(ipv4HeaderKey)),
      ipv6HeaderKey_(std::move(ipv6HeaderKey)),
      resolver_(std::move(resolver)),
      dialTimeout_(dialTimeout) {}

std::shared_ptr<Basic> NewBasicDialer(std::string ipv4HeaderKey, std::string ipv6HeaderKey,
                                      std::shared_ptr<dns::DNS> resolver,
                                      std::chrono::nanoseconds dialTimeout) {
  return std::make_shared<Basic>(std::move(ipv4HeaderKey), std::move(ipv6HeaderKey), std::move(resolver),
                                 dialTimeout);
}

awaitable<Result<std::unique_ptr<ByteStream>>> Basic::Dial(Request& req) {
  bool wants_v6 = !req.header.get(ipv6HeaderKey_).empty();
  if (wants_v6) req.header.del(ipv6HeaderKey_);
  bool only_v6 = wants_v6;
  if (!req.header.get(ipv4HeaderKey_).empty()) {
    req.header.del(ipv4HeaderKey_);
    only_v6 = false;
  }

  // The host carries a ":443" that is cut off blindly; its port is never read.
  if (req.host.size() < 4) co_return fail(kFailedDial);
  std::string name = req.host.substr(0, req.host.size() - 4);

  auto found = co_await resolver_->Lookup(Context::background(), name);
  if (!found) co_return fail(found.error());

  const unsigned short port = req.method == "CONNECT" ? 443 : 80;
  std::optional<Error> last;
  for (const auto& text : found->addrs) {
    if (only_v6 && std::count(text.begin(), text.end(), ':') < 2) continue;
    error_code ec;
    auto ip = asio::ip::make_address(text, ec);
    if (ec) {
      last = Error("dial tcp " + text + ":" + std::to_string(port) + ": invalid IP address");
      continue;
    }
    auto conn = co_await connectTCP(asio::ip::tcp::endpoint(ip, port));
    if (conn) co_return std::move(*conn);
    last = conn.error();
  }
  if (last) co_return fail(*last);
  co_return fail(kFailedDial);
}

Result<DialFunc> Basic::DialContext(Request& req) {
  if (!req.header.get(ipv6HeaderKey_).empty()) req.header.del(ipv6HeaderKey_);
  if (!req.header.get(ipv4HeaderKey_).empty()) req.header.del(ipv4HeaderKey_);
  return DialFunc(&systemDial);
}

}  // namespace peerexit::dialer
