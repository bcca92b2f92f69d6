/*
 * Echoes 32-byte payloads on one side; on the other, sends a random payload and compares what
 * comes back. Both sides gather reads until a whole payload is in, since a stream may deliver it
 * in pieces.
 */
#include "p2p/ping/ping.hpp"

#include <array>
#include <random>

#include "util/errors.hpp"

namespace peerexit::p2p::ping {

awaitable<void> serve(StreamPtr s) {
  std::array<std::uint8_t, kPayloadSize> buf{};
  error_code ec;
  for (;;) {
    std::size_t got = 0;
    while (got < buf.size()) {
      got += co_await s->read_some(asio::buffer(buf.data() + got, buf.size() - got), ec);
      if (ec) break;
    }
    if (ec) {
      // End of stream between payloads is the normal finish; with got at 20, say, the payload was
      // cut short, so the stream is reset.
      if (ec == errc::eof && got == 0) {
        s->close();
      } else {
        s->reset();
      }
      co_return;
    }
    co_await s->write_all(asio::buffer(buf), ec);
    if (ec) {
      s->reset();
      co_return;
    }
  }
}

awaitable<Status> ping(Stream& s, SteadyClock::duration limit) {
  static thread_local std::mt19937_64 rnd{std::random_device{}()};
  std::array<std::uint8_t, kPayloadSize> out{};
  for (std::size_t i = 0; i < out.size(); i += 8) {
    const std::uint64_t v = rnd();
    for (std::size_t j = 0; j < 8; ++j) out[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  error_code ec;
  co_await s.write_all(asio::buffer(out), ec);
  if (ec) co_return fail(Error(ec, "ping: " + ec.message()));
  std::array<std::uint8_t, kPayloadSize> back{};
  // The limit starts after the write and covers the whole echo, not each read.
  s.set_read_deadline(SteadyClock::now() + limit);
  std::size_t got = 0;
  while (got < back.size() && !ec) got += co_await s.read_some(asio::buffer(back.data() + got, back.size() - got), ec);
  // Cleared before the error check, so no old deadline stays on a stream kept for the next ping.
  s.set_read_deadline(SteadyClock::time_point::max());
  if (ec) co_return fail(Error(ec, "ping: " + ec.message()));
  if (back != out) co_return fail(Error(make_error_code(errc::protocol_error), "ping: the echo differs"));
  co_return Status{};
}

}  // namespace peerexit::p2p::ping
