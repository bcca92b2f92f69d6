#pragma once
// One exchange with the configured DNS server: the query over UDP, then
// over TCP when the UDP reply was truncated (only TCP with use-vc).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/message.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::dns {

// Where every connection to "a name server" really goes.
struct Dialer {
  std::string address;  // "ip:port" or "[ip6]:port"; a host name is resolved at each connect
  std::chrono::nanoseconds connect_timeout{0};  // <= 0: no limit of its own
};

// An accepted reply; the parser stands at the first answer record.
struct Reply {
  std::vector<std::uint8_t> msg;  // the parser points into this buffer
  Header header;
  Parser parser;
  Reply() = default;
  Reply(Reply&&) noexcept = default;  // moving keeps the buffer where it is
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
};

// The reason a try failed, as it is shown after "lookup <name> on <entry>: ".
// The error's code is one of dns::errc, peerexit::errc::timeout/canceled or
// a system error.
awaitable<Result<Reply>> exchange(Context ctx, Dialer dialer, Question q,
                                  std::chrono::nanoseconds try_timeout, bool use_tcp);

}  // namespace peerexit::dns
