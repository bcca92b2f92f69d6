/*
 * Default endings and gathered writes for streams that do not override them: both fall back on the
 * stream's own close and write_all.
 */
#include "util/byte_stream.hpp"

#include <cstring>
#include <vector>

namespace peerexit {

awaitable<void> ByteStream::close_gracefully(SteadyClock::duration limit) {
  (void)limit;
  close();
  co_return;
}

awaitable<void> ByteStream::write_gather(std::span<const asio::const_buffer> pieces, error_code& ec) {
  std::size_t total = 0;
  for (const auto& b : pieces) total += b.size();
  // Lives in the coroutine frame, so it outlasts the suspended write.
  std::vector<char> joined(total);
  std::size_t at = 0;
  for (const auto& b : pieces) {
    if (b.size() > 0) std::memcpy(joined.data() + at, b.data(), b.size());
    at += b.size();
  }
  co_await write_all(asio::buffer(joined), ec);
}

}  // namespace peerexit
