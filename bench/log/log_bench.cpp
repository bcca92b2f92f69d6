// Cost of one log entry, written to /dev/null: the common info entry with
// a few fields, JSON escaping of text, and an error entry with its stack.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "log/logger.hpp"
#include "util/json.hpp"

namespace {

using namespace peerexit::log;

std::shared_ptr<Logger> null_logger(bool prod) {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Every entry a new message would be sampled away after 100; a clock
  // that jumps a window ahead each call keeps them all written.
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  return *Logger::New({.prod = prod, .fd = fd, .now = nullptr, .mono = [t] { return *t += std::chrono::seconds(2); }});
}

void BM_InfoWithFields(benchmark::State& state) {
  auto logger = null_logger(state.range(0) != 0);
  for (auto _ : state) {
    logger->info("user was connected", {Bool("connected", true), String("host", "example.com:443")});
  }
}
BENCHMARK(BM_InfoWithFields)->Arg(0)->Arg(1)->ArgName("prod");

[[gnu::noinline]] void log_error(Logger& logger) {
  logger.error("failed to connect, retry in 10s", {Bool("connected", false), String("error", "failed to connect to any server")});
}

void BM_ErrorWithStacktrace(benchmark::State& state) {
  auto logger = null_logger(false);
  for (auto _ : state) log_error(*logger);
}
BENCHMARK(BM_ErrorWithStacktrace);

void BM_EscapeJsonString(benchmark::State& state) {
  const std::string text = std::string(200, 'a') + "<\"\n\xe2\x80\xa8\xc3\xa9\xff" + std::string(200, 'b');
  std::string out;
  for (auto _ : state) {
    out.clear();
    peerexit::append_json_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeJsonString);

}  // namespace
