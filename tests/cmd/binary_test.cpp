// The agent binary as users meet it: what it writes to standard error and
// the status it ends with. Nothing here reaches the network: every case
// ends before a server or DNS address would be used.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/flags.hpp"

// Passed to posix_spawn below, so a variable set with setenv in a test reaches the agent started
// after it.
extern char** environ;

namespace peerexit::cmd {
namespace {

// Also serves as argv[0] of the agent, which is why usage_listing(kBinary) gives the listing the
// agent itself prints.
const std::string kBinary = std::string(PEEREXIT_BINARY_DIR) + "/peerexit";

// What one run leaves behind. The default status of -1 also stands when a pipe or the process
// could not be created, so such a run fails the status checks of the tests that expect 0, 1 or 2.
struct Outcome {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the agent with these arguments and collects both output streams
// until it ends. With `kill_after_lines`, an agent that has written that
// many whole lines to standard error is killed there: a running agent never
// ends by itself.
Outcome run_agent(const std::vector<std::string>& args, int kill_after_lines = 0) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added: the write ends must be
  // copied onto descriptors 1 and 2 before the originals are closed.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // argv holds pointers into these strings, so the vector is filled completely before the first
  // pointer is taken and has to outlive the posix_spawn call. Growing it later could move the
  // strings and leave the pointers dangling.
  std::vector<std::string> argv_s{kBinary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence the test of rc further
  // down.
  const int rc = posix_spawn(&pid, kBinary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write ends: while it holds one, read never reports end of file
  // on that pipe and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  // No child exists here, so there is nothing to read or to wait for.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return o;
  }
  // Both pipes are watched together. Reading one to its end first could block for good, with the
  // agent stuck writing to the other pipe once that is full.
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A closed entry has fd -1, which poll ignores. Testing revents against 0, not against
      // POLLIN, also lets a bare hang-up through, so that the read below can see the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        // Lines are counted over the whole text so far, because one read may bring part of a line
        // or several lines. The result can thus hold more lines than were asked for.
        if (kill_after_lines > 0 && std::count(o.err.begin(), o.err.end(), '\n') >= kill_after_lines) {
          kill(pid, SIGKILL);
          // Zero switches the check off, so the signal is sent once. The loop goes on and collects
          // what is still in the pipes until both reach their end.
          kill_after_lines = 0;
        }
      } else if (n == 0 || errno != EINTR) {
        // Reached at end of file and on a read error other than an interruption; an interrupted
        // read leaves the descriptor open for the next round.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An agent ended by SIGKILL did not exit normally, so its status stays -1.
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  return o;
}

// Help ends with status 0 and a command line fault with 2. Both write to standard error, and the
// comparison is exact, so a log entry mixed into the text would fail the case.
TEST(AgentBinary, HelpAndCommandLineFaultsArePlainText) {
  const std::string usage = usage_listing(kBinary);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"--help", "-bogus"}, 0, usage},
      {{"-buffer-copy", "abc"}, 2,
       "invalid value \"abc\" for flag -buffer-copy: parse error\n" + usage},
      {{"-buffer-copy=0x8000000000000000"}, 2,
       "invalid value \"0x8000000000000000\" for flag -buffer-copy: value out of range\n" + usage},
      {{"-prod=maybe"}, 2, "invalid boolean value \"maybe\" for -prod: parse error\n" + usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-timeout-dns", "5"}, 2,
       "invalid value \"5\" for flag -timeout-dns: parse error\n" + usage},
      {{"---key=K"}, 2, "bad flag syntax: ---key=K\n" + usage},
      {{"-key=K", "-server"}, 2, "flag needs an argument: -server\n" + usage},
      // "true" ends the options; every option after it would be lost.
      {{"-prod", "true", "-key", "K"}, 2,
       "unexpected argument after the options: \"true\" (options end at the first argument that is not "
       "one; a boolean takes its value after \"=\", as in -prod=true)\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = run_agent(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// A fatal entry in production form: level, time, message, fields.
std::string prod_fatal(const std::string& msg_and_fields) {
  // The raw string needs its own delimiter "re" because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain raw string early. The argument is pasted in as a
  // pattern, so callers must escape dots, parentheses and backslashes that are meant literally.
  return R"re(\{"level":"fatal","ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re" +
         msg_and_fields + "\\}\n";
}

// The rows also pin the order of the checks. The shared server address has no /p2p part, which is
// a fault of its own in a later row, yet the rows with a bad timeout, DNS address or buffer size
// expect their own message. In the second row "-server" is taken as the value of -key, so the
// server address stays empty.
TEST(AgentBinary, StartUpFailuresAreOneFatalEntry) {
  const std::string server = "-server=/ip4/127.0.0.1/tcp/1";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // regular expression for all of standard error
  };
  const Case cases[] = {
      {{"-prod"}, prod_fatal(R"("msg":"api key not found")")},
      {{"-prod", "-key", "-server"}, prod_fatal(R"("msg":"server serverAddress not found")")},
      {{"-prod", "-key=K", server, "-dns="}, prod_fatal(R"("msg":"dns serverAddress not found")")},
      {{"-prod", "-key=K", server, "-timeout-connect=999ms"},
       prod_fatal(R"("msg":"connect timeout can not be less than one second")")},
      {{"-prod", "-key=K", server, "-timeout-dns", "-5s"},
       prod_fatal(R"("msg":"dns timeout can not be less than one second")")},
      {{"-prod", "-key=K", server, "-ticker-heartbeat=4999ms"},
       prod_fatal(R"("msg":"heartbeat ticker can not be less than five seconds")")},
      {{"-prod", "-key=K", server, "-dns=127.0.0.1"},
       prod_fatal(R"("msg":"invalid value \\"127\.0\.0\.1\\" for -dns: want host:port, e\.g\. 9\.9\.9\.9:53")")},
      {{"-prod", "-key=K", server, "-buffer-copy=100000000000"},
       prod_fatal(R"re("msg":"invalid value 100000000000 for -buffer-copy: above 16777216 \(16 MiB\)")re")},
      {{"-prod", "-key=K", "-server=/ip4/127.0.0.1/udp/1/quic-v1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"},
       prod_fatal(R"("msg":"failed to parse server addresses","error":"-protocol \\"tcp\\" keeps none of the -server addresses; dropped: \\"/ip4/127.0.0.1/udp/1/quic-v1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N\\"")")},
      {{"-prod", "-key=K", "-server=/ip4/127.0.0.1/tcp/1"},
       prod_fatal(R"("msg":"failed to client a client","error":"invalid p2p multiaddr: /ip4/127.0.0.1/tcp/1")")},
      {{"-prod", "-key=K", "-server=/ip4/127.0.0.1/tcp/1, /ip4/127.0.0.1/tcp/2"},
       prod_fatal(R"("msg":"failed to parse server addresses","error":"failed to parse multiaddr \\" /ip4/127.0.0.1/tcp/2\\": must begin with /")")},
      {{"-prod", "-key=K", "-server=/ip4/127.0.0.1/tcp/1,", "-protocol="},
       prod_fatal(R"("msg":"failed to parse server addresses","error":"failed to parse multiaddr \\"\\": empty multiaddr")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = run_agent(c.args);
    EXPECT_EQ(o.status, 1);
    // regex_match has to cover the whole text, so a second entry or a stray line after the first
    // one fails the case.
    EXPECT_TRUE(std::regex_match(o.err, std::regex(c.err))) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// The household limits come from the environment; a bad value ends the
// start with one fatal entry naming the variable and the value.
TEST(AgentBinary, BadHouseholdLimitsAreOneFatalEntry) {
  // Key, server with a /p2p part and DNS address are all given, so start-up gets past the faults
  // of the previous test and the environment variable decides the outcome.
  const std::vector<std::string> args{"-prod", "-key=K",
                                      "-server=/ip4/127.0.0.1/tcp/1/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N",
                                      "-dns=127.0.0.1:53"};
  const char* const kVars[] = {"PEEREXIT_RATE_LIMIT", "PEEREXIT_DATA_BUDGET", "PEEREXIT_STATE_DIR"};
  struct Case {
    const char* var;
    const char* value;
    std::string msg;  // regular expression for the entry's message
  };
  const std::string per_second = R"(: want an amount per second, e\.g\. 20MB/s or 100Mbit/s)";
  const std::string per_period = R"(: want an amount per day, week or month, e\.g\. 200GB/month)";
  const Case cases[] = {
      {"PEEREXIT_RATE_LIMIT", "20XB/s", R"(invalid value \\"20XB/s\\" for PEEREXIT_RATE_LIMIT)" + per_second},
      {"PEEREXIT_RATE_LIMIT", "0MB/s", R"(invalid value \\"0MB/s\\" for PEEREXIT_RATE_LIMIT: want an amount above zero)"},
      {"PEEREXIT_RATE_LIMIT", "-5MB/s", R"(invalid value \\"-5MB/s\\" for PEEREXIT_RATE_LIMIT: want a positive number)"},
      {"PEEREXIT_RATE_LIMIT", "20MB", R"(invalid value \\"20MB\\" for PEEREXIT_RATE_LIMIT)" + per_second},
      {"PEEREXIT_DATA_BUDGET", "5GiB/year", R"(invalid value \\"5GiB/year\\" for PEEREXIT_DATA_BUDGET)" + per_period},
      {"PEEREXIT_DATA_BUDGET", "0GB/month", R"(invalid value \\"0GB/month\\" for PEEREXIT_DATA_BUDGET: want an amount above zero)"},
      {"PEEREXIT_STATE_DIR", "/nonexistent/peerexit",
       R"(invalid value \\"/nonexistent/peerexit\\" for PEEREXIT_STATE_DIR: not a writable directory)"},
      {"PEEREXIT_STATE_DIR", "/dev/null", R"(invalid value \\"/dev/null\\" for PEEREXIT_STATE_DIR: .*)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    // Clears the variables the test may have inherited itself; otherwise a value from the caller's
    // shell could cause a different message than the one the case wants.
    for (const char* v : kVars) unsetenv(v);
    setenv(c.var, c.value, 1);
    Outcome o = run_agent(args);
    unsetenv(c.var);
    EXPECT_EQ(o.status, 1);
    const std::regex want(prod_fatal("\"msg\":\"" + c.msg + "\""));
    EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(AgentBinary, FatalEntryOutsideProdHasCallerAndStacktrace) {
  Outcome o = run_agent({});
  EXPECT_EQ(o.status, 1);
  // Without -prod the entry gains a caller and a stacktrace. The source line is matched as digits
  // so that edits to agent.cpp do not break the test, and the stack trace must stay within one
  // line.
  const std::regex entry(
      R"(\{"level":"fatal","ts":"[^"]+","caller":"cmd/agent\.cpp:\d+","msg":"api key not found","stacktrace":"[^\n]+"\}\n)");
  EXPECT_TRUE(std::regex_match(o.err, entry)) << o.err;
}

TEST(AgentBinary, ValidSettingsPassStartUp) {
  // Port 1 on loopback refuses connections, so an agent with its client
  // reports a failed connect attempt and goes on; one without it ends
  // quietly after start-up.
  const std::string peer = "/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
  // The protocol has to match the transport in the address, since the filter keeps an address only
  // if it contains that text: "quic" is found in "quic-v1", while "tcp" would drop that address.
  for (const auto& [server, protocol] :
       {std::pair<std::string, std::string>{"/ip4/127.0.0.1/tcp/1" + peer, "tcp"},
        {"/ip4/127.0.0.1/udp/1/quic-v1" + peer, "quic"}}) {
    SCOPED_TRACE(server);
    Outcome o = run_agent({"-prod", "-key=K", "-server=" + server, "-protocol=" + protocol, "-dns=127.0.0.1:53"},
                          /*kill_after_lines=*/2);
    EXPECT_EQ(o.out, "");
    // Start-up ends with the "starting" entry; then the first attempt fails.
    EXPECT_THAT(o.err, ::testing::StartsWith(R"({"level":"info",)"));
    EXPECT_THAT(o.err, ::testing::HasSubstr(R"("msg":"starting")"));
    // Start of the second entry. If it equals the size, the agent wrote one line and ended by
    // itself, which must be with status 0.
    const auto second = o.err.find('\n') + 1;
    if (second == o.err.size()) {
      EXPECT_EQ(o.status, 0);
    } else {
      // 17 is the length of the literal {"level":"error", so just the start of the second entry is
      // compared.
      EXPECT_EQ(o.err.compare(second, 17, R"({"level":"error",)"), 0) << o.err;
      EXPECT_THAT(o.err, ::testing::HasSubstr(R"("msg":"failed to connect, retry in 10s")"));
    }
  }
}

}  // namespace
}  // namespace peerexit::cmd
