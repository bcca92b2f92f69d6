#pragma once
// multistream-select that never reads past a message: the security protocol
// on the raw TCP socket, the muxer inside TLS, and the protocol of an inbound
// libp2p stream. The peer may start its next protocol right after its
// message (a TLS ClientHello, a yamux ping, a lazy dialer's first request
// bytes), so every message is read exactly: length prefix first, then the
// body, and not one byte beyond.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <type_traits>

#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/errors.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::tls {

inline constexpr std::string_view kMultistream = "/multistream/1.0.0";
// go rejects longer messages; we do the same.
inline constexpr std::size_t kMaxMessage = 1024;

inline void append_message(std::vector<std::uint8_t>& out, std::string_view msg) {
  std::size_t n = msg.size() + 1;  // the newline counts
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), msg.begin(), msg.end());
  out.push_back('\n');
}

// Fills `b` or fails; works on Asio streams and on ByteStreams (libp2p
// streams, whose unread bytes must stay for the protocol's handler).
template <class S>
awaitable<void> read_exact(S& s, asio::mutable_buffer b, error_code& ec) {
  if constexpr (std::is_base_of_v<ByteStream, S>) {
    auto* p = static_cast<std::uint8_t*>(b.data());
    for (std::size_t got = 0; got < b.size();) {
      got += co_await s.read_some(asio::buffer(p + got, b.size() - got), ec);
      if (ec) co_return;
    }
  } else {
    co_await asio::async_read(s, b, asio::redirect_error(use_awaitable, ec));
  }
}

template <class S>
awaitable<void> write_exact(S& s, asio::const_buffer b, error_code& ec) {
  if constexpr (std::is_base_of_v<ByteStream, S>) {
    co_await s.write_all(b, ec);
  } else {
    co_await asio::async_write(s, b, asio::redirect_error(use_awaitable, ec));
  }
}

inline bool is_eof(error_code ec) { return ec == asio::error::eof || ec == errc::eof; }

// Reads one message exactly; the newline is checked and dropped.
template <class AsyncStream>
awaitable<Result<std::string>> read_message(AsyncStream& s) {
  error_code ec;
  std::size_t len = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t b = 0;
    co_await read_exact(s, asio::buffer(&b, 1), ec);
    if (ec) co_return fail(is_eof(ec) ? make_error_code(errc::unexpected_eof) : ec);
    len |= static_cast<std::size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
    if (shift >= 14) co_return fail(Error(make_error_code(errc::protocol_error), "multistream: bad length"));
  }
  if (len == 0 || len > kMaxMessage) {
    co_return fail(Error(make_error_code(errc::protocol_error), "multistream: message too large"));
  }
  std::string msg(len, '\0');
  co_await read_exact(s, asio::buffer(msg), ec);
  if (ec) co_return fail(is_eof(ec) ? make_error_code(errc::unexpected_eof) : ec);
  if (msg.back() != '\n') {
    co_return fail(Error(make_error_code(errc::protocol_error), "multistream: message did not have trailing newline"));
  }
  msg.pop_back();
  co_return msg;
}

// Dialer: header and first proposal in one write, then the peer's header and
// its answers, proposing the next protocol after each "na". Returns the
// protocol agreed on; "protocols not supported: [...]" when none is.
template <class AsyncStream>
awaitable<Result<std::string>> select_one_of(AsyncStream& s, std::span<const std::string> protos) {
  std::vector<std::uint8_t> out;
  append_message(out, kMultistream);
  error_code ec;
  bool header_read = false;
  for (const auto& proto : protos) {
    append_message(out, proto);
    co_await write_exact(s, asio::buffer(out), ec);
    if (ec) co_return fail(ec);
    out.clear();
    if (!header_read) {
      auto header = co_await read_message(s);
      if (!header) co_return fail(header.error());
      if (*header != kMultistream) {
        co_return fail(Error(make_error_code(errc::protocol_error), "multistream: unexpected header " + *header));
      }
      header_read = true;
    }
    auto answer = co_await read_message(s);
    if (!answer) co_return fail(answer.error());
    if (*answer == proto) co_return proto;
    if (*answer != "na") {
      co_return fail(Error(make_error_code(errc::protocol_error), "multistream: unexpected answer " + *answer));
    }
  }
  std::string list;
  for (const auto& p : protos) list += (list.empty() ? "" : " ") + p;
  co_return fail(Error(make_error_code(errc::protocol_error), "protocols not supported: [" + list + "]"));
}

template <class AsyncStream>
awaitable<Status> select_exact(AsyncStream& s, std::string_view proto) {
  const std::string protos[] = {std::string(proto)};
  auto r = co_await select_one_of(s, protos);
  if (!r) co_return fail(r.error());
  co_return Status{};
}

// Listener: our header, then "na" until the dialer proposes one of
// `protos`, which is echoed and returned.
template <class AsyncStream>
awaitable<Result<std::string>> accept_exact(AsyncStream& s, std::span<const std::string> protos) {
  std::vector<std::uint8_t> out;
  append_message(out, kMultistream);
  error_code ec;
  co_await write_exact(s, asio::buffer(out), ec);
  if (ec) co_return fail(ec);
  auto header = co_await read_message(s);
  if (!header) co_return fail(header.error());
  if (*header != kMultistream) {
    co_return fail(Error(make_error_code(errc::protocol_error), "multistream: unexpected header " + *header));
  }
  for (int round = 0; round < 16; ++round) {
    auto proposal = co_await read_message(s);
    if (!proposal) co_return fail(proposal.error());
    bool known = false;
    for (const auto& p : protos) known = known || p == *proposal;
    out.clear();
    append_message(out, known ? std::string_view(*proposal) : std::string_view("na"));
    co_await write_exact(s, asio::buffer(out), ec);
    if (ec) co_return fail(ec);
    if (known) co_return std::move(*proposal);
  }
  co_return fail(Error(make_error_code(errc::protocol_error), "multistream: too many proposals"));
}

}  // namespace peerexit::p2p::tls
