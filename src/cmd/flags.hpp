#pragma once
// The agent's command line: fifteen options, read the way users of our other
// command-line tools expect (one or two dashes, "-name=value" or
// "-name value", options end at the first non-option or "--"), with the
// same fault messages and usage listing. Pure: nothing here prints or
// exits, so main decides what to do with the outcome.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace peerexit::cmd {

// A public recursive resolver for target names; tests always pass their
// own "-dns".
inline constexpr std::string_view kDefaultDNSAddress = "8.8.8.8:53";

// Every setting the command line can change, holding its default until an
// option says otherwise.
struct Settings {
  std::int64_t copyBuffer = 16384;                              // "buffer-copy"
  std::string dnsAddress{kDefaultDNSAddress};                   // "dns"
  std::string ipv4Header = "Ipv4";                              // "ipv4-key"
  std::string ipv6Header = "Ipv6";                              // "ipv6-key"
  std::string apiKey;                                           // "key"
  bool prod = false;                                            // "prod"
  std::string protocol = "tcp";                                 // "protocol"
  std::string serverAddress;                                    // "server"
  std::chrono::nanoseconds connectTicker = std::chrono::seconds(10);    // "ticker-connect"
  std::chrono::nanoseconds heartbeatTicker = std::chrono::seconds(15);  // "ticker-heartbeat"
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(5);    // "timeout-connect"
  std::chrono::nanoseconds copyTimeout = std::chrono::seconds(30);      // "timeout-copy"
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(5);       // "timeout-dial"
  std::chrono::nanoseconds dnsTimeout = std::chrono::seconds(5);        // "timeout-dns"
  std::string userAgent;                                        // "ua"

  bool operator==(const Settings&) const = default;
};

// Where an option's value sits in the argument list: argument `index` from
// byte `offset` on.
struct ArgSpan {
  std::size_t index = 0;
  std::size_t offset = 0;
  bool operator==(const ArgSpan&) const = default;
};

struct ParseResult {
  // The values read; complete only when exit_status is empty.
  Settings settings;
  // Set when the process must end now: 0 after the help listing, 2 after a
  // fault.
  std::optional<int> exit_status;
  // Text for standard error: the fault's message line and/or the usage
  // listing. Empty when the agent goes on.
  std::string output;
  // Arguments left after the options ended; any there is a fault.
  std::vector<std::string> rest;
  // Where each "-key" value was read from, so main can blank it out of the
  // process's argument memory.
  std::vector<ArgSpan> key_values;
};

// One row of the option table, as the usage listing and the manual page
// show it.
struct OptionInfo {
  std::string_view name;
  std::string_view kind;  // "string", "int", "duration", or "" for the boolean
  std::string_view usage;
  std::string default_value;  // as the listing prints it; "" for the kind's zero value
};
std::vector<OptionInfo> option_table();

// args[0] is the program's name as invoked (it heads the usage listing).
ParseResult parse_command_line(std::vector<std::string> args);

// "Usage of <program>:" and one entry per option, in ascending name order.
std::string usage_listing(std::string_view program);

// Integer literals with an optional sign: decimal, 0x / 0o / 0b / leading-0
// octal, underscores between digits. Errors: "parse error", "value out of
// range" (64-bit signed).
Result<std::int64_t> parse_int_literal(std::string_view text);

// "1", "t", "T", "true", "TRUE", "True" and their false counterparts.
// Error: "parse error".
Result<bool> parse_bool_literal(std::string_view text);

}  // namespace peerexit::cmd
