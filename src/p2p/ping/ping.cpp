#include "p2p/ping/ping.hpp"

#include <array>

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

}  // namespace peerexit::p2p::ping
