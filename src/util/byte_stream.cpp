#include "util/byte_stream.hpp"

namespace peerexit {

awaitable<void> ByteStream::close_gracefully(SteadyClock::duration limit) {
  (void)limit;
  close();
  co_return;
}

}  // namespace peerexit
