// The agent's entry point: read the command line, build the logger, hand
// over to start-up, flush the logger on the way out.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/agent.hpp"
#include "cmd/flags.hpp"
#include "log/logger.hpp"

int main(int argc, char** argv) {
  using namespace peerexit;

  cmd::ParseResult parsed = cmd::parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (parsed.exit_status) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    return *parsed.exit_status;
  }

  auto logger = log::Logger::New(log::Options{.prod = parsed.settings.prod});
  if (!logger) {
    std::fprintf(stderr, "%s\n", logger.error().text().c_str());
    return 2;
  }

  const int status = cmd::run(parsed.settings, **logger);
  // Flushing is the last thing on the way out; its outcome does not matter.
  (*logger)->sync();
  return status;
}
