// The proxy intake's request-head reading: the head is fed in pieces, as
// it arrives from a stream, and the parsed request is then written out as
// the head sent to a target would carry its host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/http_request.hpp"
#include "client/idna.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces.
  const std::size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  peerexit::client::RequestHeadParser parser(64 * 1024);
  for (std::size_t have = 0;;) {
    have = std::min(in.size(), have + step);
    auto n = parser.put(in.substr(0, have));
    if (!n) return 0;
    if (*n > 0) {
      if (*n > have) __builtin_trap();
      auto req = parser.request();
      if (req) {
        (void)peerexit::client::host_line(req->host);
        (void)req->url.request_uri();
        (void)req->url.hostname();
      }
      return 0;
    }
    if (have == in.size()) return 0;
  }
}
