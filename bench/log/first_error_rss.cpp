// What the first error entry costs the real agent (measured on the agent
// binary, not in process): its resident memory just before and just after
// the entry, split into anonymous memory (heap, stacks) and file pages
// (code and data of the binary and its libraries), and the entry's size.
// The agent dials a loopback port that refuses, so its first connect
// attempt fails and it writes "failed to connect, retry in ..." with a
// stack trace.
//
//   build/bench/log/bench_first_error_rss [path/to/peerexit]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Resident memory in KiB: all of it, anonymous, file pages.
struct Rss {
  long total = -1, anon = -1, file = -1;
};

Rss rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  Rss r;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) r.total = std::stol(line.substr(6));
    if (line.rfind("RssAnon:", 0) == 0) r.anon = std::stol(line.substr(8));
    if (line.rfind("RssFile:", 0) == 0) r.file = std::stol(line.substr(8));
  }
  return r;
}

// The JSON string value of "stacktrace" as written (escapes included).
std::size_t stacktrace_bytes(const std::string& entry) {
  const std::string key = "\"stacktrace\":\"";
  const auto at = entry.find(key);
  if (at == std::string::npos) return 0;
  const auto end = entry.rfind("\"}");
  return end > at + key.size() ? end - at - key.size() : 0;
}

struct Figures {
  Rss before, after;
  std::string entry;
};

// Runs the agent until its first error entry, with `extra` options.
Figures measure(const std::string& binary, const std::vector<std::string>& extra) {
  Figures f;
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return f;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[1]);
  std::vector<std::string> args{binary, "-key=bench",
                                "-server=/ip4/127.0.0.1/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
                                "-dns=127.0.0.1:53"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argvv;
  for (auto& a : args) argvv.push_back(a.data());
  argvv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argvv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err_pipe[1]);
  if (rc != 0) {
    close(err_pipe[0]);
    return f;
  }
  FILE* in = fdopen(err_pipe[0], "r");
  char* line = nullptr;
  std::size_t cap = 0;
  // Entries before the first error (the start entry) come once start-up is
  // done; the connect attempt follows a second later.
  f.before = rss_kib(pid);
  while (getline(&line, &cap, in) > 0) {
    const std::string entry(line);
    if (entry.find("\"level\":\"error\"") != std::string::npos) {
      f.after = rss_kib(pid);
      f.entry = entry;
      break;
    }
    f.before = rss_kib(pid);
  }
  free(line);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fclose(in);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : std::string(PEEREXIT_BINARY_DIR) + "/peerexit";
  // The same failed attempt twice: with its stack trace, and with -prod,
  // which writes none; the difference is what the trace costs.
  const Figures traced = measure(binary, {});
  const Figures plain = measure(binary, {"-prod"});
  if (traced.entry.empty() || plain.entry.empty()) {
    std::fprintf(stderr, "no error entry from %s\n", binary.c_str());
    return 1;
  }
  const auto mib = [](long kib) { return kib / 1024.0; };
  const double traced_growth = mib(traced.after.total - traced.before.total);
  const double plain_growth = mib(plain.after.total - plain.before.total);
  std::printf("first error entry, RSS before -> after:\n");
  std::printf("  with stack trace:  %.1f -> %.1f MiB (+%.1f MiB)\n", mib(traced.before.total),
              mib(traced.after.total), traced_growth);
  std::printf("    anonymous:       %+.1f MiB (heap, stacks)\n", mib(traced.after.anon - traced.before.anon));
  std::printf("    file pages:      %+.1f MiB (code and data of the binary and libdw)\n",
              mib(traced.after.file - traced.before.file));
  std::printf("  -prod (no trace):  %.1f -> %.1f MiB (+%.1f MiB: the connect attempt itself)\n",
              mib(plain.before.total), mib(plain.after.total), plain_growth);
  std::printf("  the stack trace:   +%.1f MiB (budget 1.0 MiB)\n", traced_growth - plain_growth);
  std::printf("entry: %zu bytes, stacktrace value: %zu bytes as written (budget 2048)\n", traced.entry.size(),
              stacktrace_bytes(traced.entry));
  return 0;
}
