/*
 * Checks the command line parser without starting the agent: the usage listing, the options read
 * into Settings, the faults, and the integer and boolean literals behind the option values. Most
 * tests are tables run through parse_command_line, with with_program putting the program name in
 * front. A result carries the settings, the leftover arguments, the text to print and an exit
 * status. That status is empty when the agent should go on, 0 after help and 2 after a fault. The
 * tests share no changing state, so their order does not matter.
 */
#include "cmd/flags.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace peerexit::cmd {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The full expected listing, also used as the tail of the fault texts. Options whose default is
// empty or false (-key, -prod, -server, -ua) show no "(default ...)" part. An option without a
// description still gets its second line, which for -prod and -ua is just four spaces and a tab.
constexpr char kUsage[] =
    "Usage of ./peerexit:\n"
    "  -buffer-copy int\n"
    "    \tio copy buffer (default 16384)\n"
    "  -dns string\n"
    "    \tdns address (default \"8.8.8.8:53\")\n"
    "  -ipv4-key string\n"
    "    \tipv4 header key (default \"Ipv4\")\n"
    "  -ipv6-key string\n"
    "    \tipv6 header key (default \"Ipv6\")\n"
    "  -key string\n"
    "    \tapi key flag\n"
    "  -prod\n"
    "    \t\n"
    "  -protocol string\n"
    "    \t (default \"tcp\")\n"
    "  -server string\n"
    "    \tserver address\n"
    "  -ticker-connect duration\n"
    "    \tthe period of attempts to reconnect to the server in case of an error (default 10s)\n"
    "  -ticker-heartbeat duration\n"
    "    \tthe period of logging information about the state of the application (default 15s)\n"
    "  -timeout-connect duration\n"
    "    \tserver connection timeout (default 5s)\n"
    "  -timeout-copy duration\n"
    "    \tio copy timeout (default 30s)\n"
    "  -timeout-dial duration\n"
    "    \tdial site timeout (default 5s)\n"
    "  -timeout-dns duration\n"
    "    \tdns resolution timeout (default 5s)\n"
    "  -ua string\n"
    "    \t\n";

// Takes its argument by value, so the insert changes a copy and the tables stay as they are.
Args with_program(Args args) {
  args.insert(args.begin(), "./peerexit");
  return args;
}

TEST(UsageListing, IsByteExact) {
  EXPECT_EQ(usage_listing("./peerexit"), kUsage);
  // The program name goes into the heading as it stands, without quoting, even with a space in it.
  EXPECT_THAT(usage_listing("/usr/bin/x y"),
              ::testing::StartsWith("Usage of /usr/bin/x y:\n  -buffer-copy int\n"));
}

// The expected result is written as a change to default settings, so a case also fails if the
// parser touches an option it was not given.
struct ReadCase {
  Args args;
  std::function<void(Settings&)> change;  // applied to the defaults
  Args rest;
};

// Parsing checks syntax, not sense: -5s for -timeout-dns and 0 for -ticker-heartbeat are accepted
// here, and limits such as the one-second minimum are applied later at start-up. When an option is
// repeated the last value wins, so "-key=A --key B" gives "B".
TEST(ParseCommandLine, ReadsOptionsLikeUsersExpect) {
  const ReadCase cases[] = {
      {{}, [](Settings&) {}, {}},
      {{"-key", "K"}, [](Settings& s) { s.apiKey = "K"; }, {}},
      {{"--key=K"}, [](Settings& s) { s.apiKey = "K"; }, {}},
      {{"-key=a=b"}, [](Settings& s) { s.apiKey = "a=b"; }, {}},
      {{"-key="}, [](Settings& s) { s.apiKey = ""; }, {}},
      {{"-protocol="}, [](Settings& s) { s.protocol = ""; }, {}},
      {{"-ua", ""}, [](Settings& s) { s.userAgent = ""; }, {}},
      {{"-key=A", "--key", "B"}, [](Settings& s) { s.apiKey = "B"; }, {}},
      // A next argument is the value whatever it looks like.
      {{"-key", "-h"}, [](Settings& s) { s.apiKey = "-h"; }, {}},
      {{"-timeout-dns", "-5s"}, [](Settings& s) { s.dnsTimeout = -5s; }, {}},
      {{"-key", "--"}, [](Settings& s) { s.apiKey = "--"; }, {}},
      {{"-key=K", "--"}, [](Settings& s) { s.apiKey = "K"; }, {}},
      {{"--prod"}, [](Settings& s) { s.prod = true; }, {}},
      {{"-prod", "-prod=false"}, [](Settings& s) { s.prod = false; }, {}},
      {{"-prod=T"}, [](Settings& s) { s.prod = true; }, {}},
      {{"-buffer-copy", "0x10"}, [](Settings& s) { s.copyBuffer = 16; }, {}},
      {{"-buffer-copy=-1_000"}, [](Settings& s) { s.copyBuffer = -1000; }, {}},
      {{"-buffer-copy=0"}, [](Settings& s) { s.copyBuffer = 0; }, {}},
      {{"-ticker-connect=1m30s"}, [](Settings& s) { s.connectTicker = 90s; }, {}},
      {{"-ticker-heartbeat", "0"}, [](Settings& s) { s.heartbeatTicker = 0s; }, {}},
      {{"-timeout-copy=1.5h"}, [](Settings& s) { s.copyTimeout = 90min; }, {}},
      {{"-timeout-connect=999ms"}, [](Settings& s) { s.connectTimeout = 999ms; }, {}},
      {{"-timeout-dial=2\u00b5s"}, [](Settings& s) { s.dialTimeout = 2us; }, {}},
      {{"--buffer-copy=1", "--dns=127.0.0.1:5353", "--ipv4-key=A", "--ipv6-key=B", "--key=K",
        "--prod=1", "--protocol=quic", "--server=/ip4/127.0.0.1/tcp/1", "--ticker-connect=1s",
        "--ticker-heartbeat=2s", "--timeout-connect=3s", "--timeout-copy=4s", "--timeout-dial=5s",
        "--timeout-dns=6s", "--ua=agent/1"},
       [](Settings& s) {
         // The values are matched to the fields of Settings by position. Reordering fields of the
         // same type there would still compile but change what this row expects.
         s = Settings{1,   "127.0.0.1:5353", "A", "B", "K", true, "quic", "/ip4/127.0.0.1/tcp/1",
                      1s, 2s, 3s, 4s, 5s, 6s, "agent/1"};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseResult r = parse_command_line(with_program(c.args));
    // No exit status means the caller should carry on with the settings.
    EXPECT_EQ(r.exit_status, std::nullopt);
    EXPECT_EQ(r.output, "");
    Settings want;
    c.change(want);
    EXPECT_TRUE(r.settings == want);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// The rows show which argument is named. In "-key -server S" the key takes "-server" as its value,
// so "S" is left. In "-key=K x -bogus" reading stops at "x", so the unknown option behind it is
// not what gets reported.
TEST(ParseCommandLine, ArgumentsLeftAfterTheOptionsAreAFault) {
  // The options end at the first non-option, "-" or "--" ("--" is
  // consumed); whatever is left is reported, with the usage listing.
  const std::pair<Args, std::string> cases[] = {
      {{"extra", "-key", "K"}, "extra"},
      {{"-key", "-server", "S"}, "S"},
      {{"-key=K", "--", "-server", "S"}, "-server"},
      {{"-", "-key", "K"}, "-"},
      {{"", "-key", "K"}, ""},
      {{"-key=K", "x", "-bogus"}, "x"},
      // A boolean takes a value only after "=".
      {{"-prod", "false", "-key", "K"}, "false"},
      {{"-key=K", "-prod", "true"}, "true"},
  };
  for (const auto& [args, first] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ParseResult r = parse_command_line(with_program(args));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.output, "unexpected argument after the options: \"" + first +
                            "\" (options end at the first argument that is not one; a boolean takes its "
                            "value after \"=\", as in -prod=true)\n" + usage_listing("./peerexit"));
    // front() on an empty vector is undefined, so this has to stop the test.
    ASSERT_FALSE(r.rest.empty());
    EXPECT_EQ(r.rest.front(), first);
  }
}

// Repeats the defaults as literals, to be kept in step with kUsage by hand. It also covers the
// empty and false ones, which the listing does not show.
TEST(ParseCommandLine, DefaultsMatchTheListing) {
  const Settings s;
  EXPECT_EQ(s.copyBuffer, 16384);
  EXPECT_EQ(s.dnsAddress, "8.8.8.8:53");
  EXPECT_EQ(s.ipv4Header, "Ipv4");
  EXPECT_EQ(s.ipv6Header, "Ipv6");
  EXPECT_EQ(s.apiKey, "");
  EXPECT_FALSE(s.prod);
  EXPECT_EQ(s.protocol, "tcp");
  EXPECT_EQ(s.serverAddress, "");
  EXPECT_EQ(s.connectTicker, 10s);
  EXPECT_EQ(s.heartbeatTicker, 15s);
  EXPECT_EQ(s.connectTimeout, 5s);
  EXPECT_EQ(s.copyTimeout, 30s);
  EXPECT_EQ(s.dialTimeout, 5s);
  EXPECT_EQ(s.dnsTimeout, 5s);
  EXPECT_EQ(s.userAgent, "");
}

// The message is stored without the newline and the usage listing that follow it; the test adds
// both.
struct FaultCase {
  Args args;
  std::string message;
};

// The first fault ends the parsing, so "-key=K -bogus -y" names -bogus alone, and an option given
// with two dashes is reported with one. A duration too large is a parse error, unlike an integer:
// 3000000h is about 1.08e19 nanoseconds, above the int64 maximum of about 9.22e18. In a quoted
// value, control bytes, invalid UTF-8 and quotes are escaped, while a valid character such as the
// two bytes c3 a9 is kept.
TEST(ParseCommandLine, FaultsPrintMessageThenUsageAndExit2) {
  const FaultCase cases[] = {
      {{"-buffer-copy", "abc"}, R"(invalid value "abc" for flag -buffer-copy: parse error)"},
      {{"-buffer-copy=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -buffer-copy: value out of range)"},
      {{"-buffer-copy="}, R"(invalid value "" for flag -buffer-copy: parse error)"},
      {{"-buffer-copy", "1.5"}, R"(invalid value "1.5" for flag -buffer-copy: parse error)"},
      {{"-ticker-connect=10"}, R"(invalid value "10" for flag -ticker-connect: parse error)"},
      {{"-timeout-dial", "3000000h"},
       R"(invalid value "3000000h" for flag -timeout-dial: parse error)"},
      {{"-timeout-dns=5S"}, R"(invalid value "5S" for flag -timeout-dns: parse error)"},
      {{"-buffer-copy", "\x01\xc3\xa9\xff\""},
       "invalid value \"\\x01\xc3\xa9\\xff\\\"\" for flag -buffer-copy: parse error"},
      {{"-prod=maybe"}, R"(invalid boolean value "maybe" for -prod: parse error)"},
      {{"-prod="}, R"(invalid boolean value "" for -prod: parse error)"},
      {{"--prod=yes"}, R"(invalid boolean value "yes" for -prod: parse error)"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-Key=K"}, "flag provided but not defined: -Key"},
      {{"-key=K", "-bogus", "-y"}, "flag provided but not defined: -bogus"},
      {{"-x=", "-y"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-key"}, "flag needs an argument: -key"},
      {{"-key=K", "--server"}, "flag needs an argument: -server"},
      {{"-ticker-heartbeat"}, "flag needs an argument: -ticker-heartbeat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ParseResult r = parse_command_line(with_program(c.args));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.output, c.message + "\n" + kUsage);
  }
}

// Help takes effect where it is met: "-h -bogus" does not reach the unknown option, and the value
// in "-help=1" makes no difference. No message precedes the listing.
TEST(ParseCommandLine, HelpPrintsOnlyUsageAndExit0) {
  const Args cases[] = {{"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=1"}, {"-key", "K", "-h"},
                        {"-h", "-bogus"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ParseResult r = parse_command_line(with_program(args));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, kUsage);
  }
}

TEST(ParseCommandLine, UsageNamesTheProgramAsInvoked) {
  ParseResult r = parse_command_line({"/opt/agent/bin/peerexit", "-h"});
  EXPECT_THAT(r.output, ::testing::StartsWith("Usage of /opt/agent/bin/peerexit:\n"));
  // Without any argument at all there is no name to show.
  r = parse_command_line({});
  // An empty vector has no element 0, so the parser must not read the program name
  // unconditionally; it returns plain defaults.
  EXPECT_EQ(r.exit_status, std::nullopt);
  EXPECT_TRUE(r.settings == Settings{});
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One input with either its value or its error text; the value of a failing case is a placeholder
// 0 that is not compared.
struct IntCase {
  std::string text;
  std::int64_t value;  // when error is empty
  std::string error;
};

// Must stay above kIntCases: the table copies these strings during start-up initialization, which
// runs in order of definition within a file.
const std::string kParse = "parse error", kRange = "value out of range";
// A prefix chooses the base, and a bare leading zero means octal: "017" is 1*8+7 = 15, while "08"
// fails. An underscore must stand between digits or right after a base prefix, so "0x_1F" is 31
// but "1__0", "_1" and "1_" fail. The negative side reaches one further than the positive:
// 0x8000000000000000 is out of range, yet with a minus sign it is kMin.
const IntCase kIntCases[] = {
    {"0", 0, ""},
    {"-0", 0, ""},
    {"16384", 16384, ""},
    {"+7", 7, ""},
    {"-7", -7, ""},
    {"0x1F", 31, ""},
    {"0X1f", 31, ""},
    {"-0x10", -16, ""},
    {"0o17", 15, ""},
    {"0O17", 15, ""},
    {"017", 15, ""},
    {"00", 0, ""},
    {"0b101", 5, ""},
    {"0B101", 5, ""},
    {"1_000", 1000, ""},
    {"0x_1F", 31, ""},
    {"0_7", 7, ""},
    {"0b1_0", 2, ""},
    {"9223372036854775807", kMax, ""},
    {"-9223372036854775808", kMin, ""},
    {"-0x8000000000000000", kMin, ""},
    {"0x7fffffffffffffff", kMax, ""},
    {"9223372036854775808", 0, kRange},
    {"-9223372036854775809", 0, kRange},
    {"0x8000000000000000", 0, kRange},
    {"18446744073709551616", 0, kRange},
    {"0xffffffffffffffffff", 0, kRange},
    // The magnitude overflows before the bad digit is reached.
    {"99999999999999999999x", 0, kRange},
    {"", 0, kParse},
    {"+", 0, kParse},
    {"-", 0, kParse},
    {"--1", 0, kParse},
    {"+-1", 0, kParse},
    {" 1", 0, kParse},
    {"1 ", 0, kParse},
    {"1.0", 0, kParse},
    {"1e3", 0, kParse},
    {"abc", 0, kParse},
    {"0x", 0, kParse},
    {"0o", 0, kParse},
    {"0b", 0, kParse},
    {"0x_", 0, kParse},
    {"08", 0, kParse},
    {"0b2", 0, kParse},
    {"0o8", 0, kParse},
    {"0xg", 0, kParse},
    {"1__0", 0, kParse},
    {"_1", 0, kParse},
    {"1_", 0, kParse},
    {"-_1", 0, kParse},
    {"0x1_", 0, kParse},
    {"1x1", 0, kParse},
};

TEST(ParseIntLiteral, FollowsLiteralSyntax) {
  for (const auto& c : kIntCases) {
    auto got = parse_int_literal(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value. The same goes for *got in the other branch.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " read as " << *got;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
    }
  }
}

// Case matters beyond the listed forms: "True" is accepted and "tRUE" is not. Surrounding spaces
// are not trimmed, and an empty text is an error, not false.
TEST(ParseBoolLiteral, AcceptsTheTwelveSpellings) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_EQ(parse_bool_literal(t), true) << t;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(parse_bool_literal(f), false) << f;
  }
  for (const char* bad : {"", "tRUE", "yes", "2", " true", "true ", "on"}) {
    auto got = parse_bool_literal(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "parse error");
  }
}

}  // namespace
}  // namespace peerexit::cmd
