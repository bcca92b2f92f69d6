/*
 * Frames identify messages on a stream as a uvarint length followed by the body, leaving the
 * contents to the codec. Reading is bounded in message size and in number of messages, so a peer
 * cannot make us buffer or loop without end.
 */
#include "p2p/identify/service.hpp"

#include "multiformats/varint.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p::identify {
namespace {

// One delimited message; nullopt at a clean end of the stream.
awaitable<Result<std::optional<Bytes>>> read_one(Stream& s) {
  error_code ec;
  std::uint64_t len = 0;
  for (int i = 0;; ++i) {
    std::uint8_t b = 0;
    std::size_t n = co_await s.read_some(asio::buffer(&b, 1), ec);
    if (ec) {
      // An end before the first length byte is a normal finish; later it means a truncated
      // message.
      if (ec == errc::eof && i == 0) co_return std::optional<Bytes>();
      co_return fail(Error(ec == errc::eof ? make_error_code(errc::unexpected_eof) : ec));
    }
    if (n == 0) continue;
    // Low groups come first: 0xac 0x02 gives 44 + (2 << 7) = 300.
    len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) break;
    if (i >= 2) co_return fail(Error(make_error_code(errc::limit_exceeded), "identify: message too large"));
  }
  // Checked before the buffer is allocated. A length of 0 passes and gives an empty message,
  // distinct from nullopt.
  if (len > kMaxMessageSize) {
    co_return fail(Error(make_error_code(errc::limit_exceeded), "identify: message too large"));
  }
  Bytes msg(len);
  for (std::size_t got = 0; got < len;) {
    got += co_await s.read_some(asio::buffer(msg.data() + got, len - got), ec);
    if (ec) co_return fail(Error(ec == errc::eof ? make_error_code(errc::unexpected_eof) : ec));
  }
  co_return std::optional<Bytes>(std::move(msg));
}

}  // namespace

awaitable<Status> respond(Stream& s, const Message& m) {
  Bytes body = encode(m);
  Bytes out;
  varint::append(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  error_code ec;
  co_await s.write_all(asio::buffer(out), ec);
  if (ec) {
    s.reset();
    co_return fail(Error(ec));
  }
  s.close();
  co_return Status{};
}

awaitable<Status> read_messages(Stream& s, Message& into) {
  // Seeing the end takes one of the reads, so nine messages and an end succeed, while a tenth
  // message fails.
  for (int i = 0; i < kMaxMessages; ++i) {
    auto msg = co_await read_one(s);
    if (!msg) co_return fail(msg.error());
    if (!*msg) co_return Status{};
    if (auto st = decode_into(**msg, into); !st) co_return st;
  }
  co_return fail(Error(make_error_code(errc::limit_exceeded), "identify: too many messages"));
}

awaitable<Result<Delta>> read_delta(Stream& s) {
  auto msg = co_await read_one(s);
  if (!msg) co_return fail(msg.error());
  if (!*msg) co_return Delta{};
  co_return decode_delta(**msg);
}

}  // namespace peerexit::p2p::identify
