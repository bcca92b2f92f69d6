// Durations read from the command line: no input may crash the reader, and
// every duration must read back as itself from its printed form.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "util/duration.hpp"

namespace {

void check_round_trip(std::chrono::nanoseconds d) {
  auto back = peerexit::parse_duration(peerexit::format_duration(d));
  if (!back || *back != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = peerexit::parse_duration(text)) {
    check_round_trip(*d);
  } else if (d.error().text().rfind("time: ", 0) != 0) {
    std::abort();
  }
  if (size >= sizeof(std::int64_t)) {
    std::int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    check_round_trip(std::chrono::nanoseconds{raw});
  }
  return 0;
}
