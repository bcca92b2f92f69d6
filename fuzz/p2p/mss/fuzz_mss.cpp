// multistream-select message decoding: arbitrary bytes never crash, a
// decoded message re-encodes to something that decodes the same, and
// feeding the prefix byte by byte agrees with decoding it whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2p/mss/codec.hpp"

using namespace peerexit::p2p::mss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    Decoded d = decode_message(in);
    Prefix whole = decode_prefix(in);
    for (std::size_t n = 0; n <= std::min<std::size_t>(in.size(), kMaxPrefix); ++n) {
      Prefix part = decode_prefix(in.substr(0, n));
      if (part.status == DecodeStatus::ok &&
          (whole.status != DecodeStatus::ok || part.prefix_len != whole.prefix_len || part.body_len != whole.body_len))
        std::abort();
      if (part.status == DecodeStatus::error && whole.status != DecodeStatus::error) std::abort();
    }
    if (d.status != DecodeStatus::ok) break;
    if (d.consumed == 0 || d.consumed > in.size() || d.msg.size() + 1 > kMaxMessage) std::abort();
    std::string again = encode_message(d.msg);
    Decoded d2 = decode_message(again);
    if (d2.status != DecodeStatus::ok || d2.msg != d.msg || d2.consumed != again.size()) std::abort();
    in.remove_prefix(d.consumed);
  }
  return 0;
}
