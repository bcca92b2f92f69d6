// The running agent at start-up. The API key: every source passes the
// start-up check, the key never shows in the log, and a "-key" argument is
// gone from /proc/PID/cmdline once the agent runs. Beside it: the
// descriptor limit the agent raises, and the entry for a metrics address
// beyond loopback. The servers are loopback ports that refuse, so nothing
// leaves the machine.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace peerexit::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBinary = std::string(PEEREXIT_BINARY_DIR) + "/peerexit";
const std::string kServer =
    "-server=/ip4/127.0.0.1/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

struct AgentRun {
  int status = -1;
  std::string err;
  std::string cmdline;  // /proc/PID/cmdline, read once the first entry is out
  std::string limits;   // /proc/PID/limits, read then too
};

// Starts the agent with `args` and the test's environment plus `env`, reads
// its command line from /proc once it has written its first entry (start-up
// is over by then), and kills it after `lines` entries. A fatal start-up
// ends it earlier by itself.
AgentRun run(const std::vector<std::string>& args, const std::vector<std::string>& env, int lines) {
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[1]);
  std::vector<std::string> argv_s{kBinary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    // The test's own environment must not lend the agent a key.
    if (var.starts_with("PEEREXIT_KEY") || var.starts_with("CREDENTIALS_DIRECTORY=")) continue;
    env_s.emplace_back(var);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(err_pipe[1]);
  AgentRun r;
  if (rc != 0) {
    close(err_pipe[0]);
    return r;
  }
  int seen = 0;
  for (;;) {
    char buf[4096];
    const ssize_t n = read(err_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.err.append(buf, static_cast<std::size_t>(n));
    const int now = static_cast<int>(std::count(r.err.begin(), r.err.end(), '\n'));
    if (seen == 0 && now > 0) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      r.cmdline.assign(std::istreambuf_iterator<char>(in), {});
      std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
      r.limits.assign(std::istreambuf_iterator<char>(limits), {});
    }
    seen = now;
    if (seen >= lines) kill(pid, SIGKILL);
  }
  close(err_pipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
  return r;
}

class KeyBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peerexit-keybin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/file-key") << "FILESECRET\n";
    std::ofstream(dir_ + "/peerexit-key") << "CREDSECRET";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(KeyBinaryTest, EverySourcePassesStartUpAndNoneIsLogged) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string secret;
    std::string source;
  };
  const Case cases[] = {
      {{"-key=ARGSECRET"}, {"PEEREXIT_KEY=ENVSECRET"}, "ARGSECRET", "command line"},
      {{"-key", "ARGSECRET"}, {}, "ARGSECRET", "command line"},
      {{}, {"PEEREXIT_KEY=ENVSECRET"}, "ENVSECRET", "environment"},
      {{}, {"PEEREXIT_KEY_FILE=" + dir_ + "/file-key"}, "FILESECRET", "file"},
      {{}, {"CREDENTIALS_DIRECTORY=" + dir_}, "CREDSECRET", "credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + ::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {kServer, "-dns=127.0.0.1:53"});
    // The start entry, then the first failed connect attempt.
    AgentRun r = run(args, c.env, 2);
    EXPECT_THAT(r.err, HasSubstr(R"("msg":"starting")"));
    EXPECT_THAT(r.err, HasSubstr(R"("keySource":")" + c.source + '"'));
    EXPECT_THAT(r.err, HasSubstr(R"("msg":"failed to connect, retry in 10s")"));
    EXPECT_THAT(r.err, Not(HasSubstr("SECRET")));
    ASSERT_FALSE(r.cmdline.empty());
    EXPECT_THAT(r.cmdline, Not(HasSubstr("SECRET")));
    EXPECT_THAT(r.cmdline, HasSubstr("-dns=127.0.0.1:53")) << "other arguments stay";
  }
}

// The agent starts with the soft limit on open descriptors it inherited
// (lowered here) and raises it to the hard limit before its first entry.
TEST_F(KeyBinaryTest, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to tell";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  AgentRun r = run({"-key=k", kServer}, {}, 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::istringstream limits(r.limits);
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  ASSERT_THAT(line, ::testing::StartsWith("Max open files")) << r.limits;
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  // An unlimited hard limit is met with the kernel's own ceiling.
  if (hard != "unlimited") {
    EXPECT_EQ(soft, hard) << line;
  }
  EXPECT_NE(soft, "256") << line;
}

// A metrics address that others can reach is served, with an error entry
// right after "serving metrics". The wildcard address is bound in a
// network namespace of the test's own, which holds only loopback.
TEST_F(KeyBinaryTest, MetricsBeyondLoopbackAreServedWithAWarning) {
  AgentRun local = run({"-key=k", kServer}, {"PEEREXIT_METRICS_ADDR=127.0.0.1:0"}, 3);
  EXPECT_THAT(local.err, HasSubstr(R"("msg":"serving metrics")"));
  EXPECT_THAT(local.err, Not(HasSubstr("not loopback")));

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    const AgentRun r = run({"-key=k", kServer}, {"PEEREXIT_METRICS_ADDR=0.0.0.0:0"}, 3);
    static_cast<void>(::write(report[1], r.err.data(), r.err.size()));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) GTEST_SKIP() << "no network namespace of our own";
  EXPECT_THAT(err, HasSubstr(R"("msg":"serving metrics","address":"0.0.0.0:)"));
  EXPECT_THAT(err, HasSubstr(R"("level":"error",)"));
  EXPECT_THAT(err, HasSubstr(R"("msg":"metrics address is not loopback","address":"0.0.0.0:)"));
}

TEST_F(KeyBinaryTest, StartUpFailuresNameTheirCause) {
  struct Case {
    std::vector<std::string> env;
    std::string msg;
  };
  const Case cases[] = {
      {{"PEEREXIT_KEY_FILE=" + dir_ + "/missing"},
       R"("msg":"failed to read the api key","error":"open )" + dir_ + "/missing: "},
      // An empty variable is no key at all.
      {{"PEEREXIT_KEY="}, R"("msg":"api key not found")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    AgentRun r = run({"-prod", kServer}, c.env, 100);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(R"({"level":"fatal",)"));
    EXPECT_THAT(r.err, HasSubstr(c.msg));
  }
}

}  // namespace
}  // namespace peerexit::cmd
