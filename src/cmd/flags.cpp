#include "cmd/flags.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/duration.hpp"
#include "util/go_quote.hpp"

namespace peerexit::cmd {
namespace {

using std::chrono::nanoseconds;

// Where an option's value lives; the member's type decides the kind.
using Field = std::variant<std::string Settings::*, std::int64_t Settings::*, bool Settings::*,
                           nanoseconds Settings::*>;

struct Option {
  std::string_view name;
  std::string_view usage;
  Field field;
};

// Ascending byte order of the names: the usage listing walks this table.
const std::array<Option, 15> kOptions{{
    {"buffer-copy", "io copy buffer", &Settings::copyBuffer},
    {"dns", "dns address", &Settings::dnsAddress},
    {"ipv4-key", "ipv4 header key", &Settings::ipv4Header},
    {"ipv6-key", "ipv6 header key", &Settings::ipv6Header},
    {"key", "api key flag", &Settings::apiKey},
    {"prod", "", &Settings::prod},
    {"protocol", "", &Settings::protocol},
    {"server", "server address", &Settings::serverAddress},
    {"ticker-connect", "the period of attempts to reconnect to the server in case of an error",
     &Settings::connectTicker},
    {"ticker-heartbeat", "the period of logging information about the state of the application",
     &Settings::heartbeatTicker},
    {"timeout-connect", "server connection timeout", &Settings::connectTimeout},
    {"timeout-copy", "io copy timeout", &Settings::copyTimeout},
    {"timeout-dial", "dial site timeout", &Settings::dialTimeout},
    {"timeout-dns", "dns resolution timeout", &Settings::dnsTimeout},
    {"ua", "", &Settings::userAgent},
}};

const Option* find_option(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

bool is_bool(const Option& o) { return std::holds_alternative<bool Settings::*>(o.field); }

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Stores a value given on the command line; errors are the reason part of
// the "invalid value" message.
Status set_value(Settings& s, const Option& o, const std::string& value) {
  return std::visit(
      [&](auto member) -> Status {
        using T = std::remove_reference_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          s.*member = value;
        } else if constexpr (std::is_same_v<T, bool>) {
          auto v = parse_bool_literal(value);
          if (!v) return fail(v.error());
          s.*member = *v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          auto v = parse_int_literal(value);
          if (!v) return fail(v.error());
          s.*member = *v;
        } else {
          auto v = parse_duration(value);
          if (!v) return fail(std::string(kParseError));
          s.*member = *v;
        }
        return {};
      },
      o.field);
}

// The kind word of the listing ("" for the boolean) and the default as the
// listing prints it ("" when it is the kind's zero value).
std::pair<std::string_view, std::string> kind_and_default(const Option& o) {
  static const Settings defaults;
  return std::visit(
      [&](auto member) -> std::pair<std::string_view, std::string> {
        const auto& v = defaults.*member;
        using T = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return {"string", v.empty() ? "" : go_quote(v)};
        } else if constexpr (std::is_same_v<T, bool>) {
          return {"", v ? "true" : ""};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return {"int", v == 0 ? "" : std::to_string(v)};
        } else {
          return {"duration", v.count() == 0 ? "" : format_duration(v)};
        }
      },
      o.field);
}

char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only stand between digits, or between a base prefix and
// a digit.
bool underscores_ok(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude with the base taken from the prefix. A value that
// outgrows 64 bits is a range fault even when bad digits follow.
enum class Magnitude { ok, syntax, range };
Magnitude parse_magnitude(std::string_view s, std::uint64_t& n) {
  n = 0;
  if (s.empty()) return Magnitude::syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return Magnitude::syntax;
    }
    if (d >= base) return Magnitude::syntax;
    if (n >= cutoff) return Magnitude::range;
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) return Magnitude::range;
    n = n1;
  }
  if (underscores && !underscores_ok(s0)) return Magnitude::syntax;
  return Magnitude::ok;
}

struct Reader {
  std::vector<std::string> args;  // what is left to read
  std::size_t next = 0;
  ParseResult result;
  std::string program;

  void failf(std::string message) {
    result.output = std::move(message) + "\n" + usage_listing(program);
    result.exit_status = 2;
  }

  // Reads one option. False when the options have ended or on a fault.
  bool read_one() {
    if (next >= args.size()) return false;
    const std::string& s = args[next];
    if (s.size() < 2 || s[0] != '-') return false;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        return false;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      failf("bad flag syntax: " + s);
      return false;
    }
    ++next;

    bool has_value = false;
    std::string value;
    ArgSpan span{next - 1, 0};
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
      span.offset = dashes + eq + 1;
    }

    const Option* o = find_option(name);
    if (o == nullptr) {
      if (name == "help" || name == "h") {
        result.output = usage_listing(program);
        result.exit_status = 0;
        return false;
      }
      failf("flag provided but not defined: -" + name);
      return false;
    }
    return take_value(*o, name, has_value, std::move(value), span);
  }

  // Sets option `o` from the value after "=", or for a non-boolean from the
  // next argument. False on a fault.
  bool take_value(const Option& o, const std::string& name, bool has_value, std::string value, ArgSpan span) {
    if (is_bool(o)) {
      // A boolean takes its value only after "=": "-prod false" leaves
      // "false" as the first non-option.
      if (!has_value) value = "true";
      if (auto st = set_value(result.settings, o, value); !st) {
        failf("invalid boolean value " + go_quote(value) + " for -" + name + ": " +
              st.error().text());
        return false;
      }
      return true;
    }
    if (!has_value && next < args.size()) {
      // The next argument is the value whatever it looks like.
      span = ArgSpan{next, 0};
      value = args[next++];
      has_value = true;
    }
    if (!has_value) {
      failf("flag needs an argument: -" + name);
      return false;
    }
    if (auto st = set_value(result.settings, o, value); !st) {
      failf("invalid value " + go_quote(value) + " for flag -" + name + ": " + st.error().text());
      return false;
    }
    if (o.name == "key") result.key_values.push_back(span);
    return true;
  }
};

}  // namespace

Result<bool> parse_bool_literal(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    return false;
  }
  return fail(std::string(kParseError));
}

Result<std::int64_t> parse_int_literal(std::string_view text) {
  if (text.empty()) return fail(std::string(kParseError));
  std::string_view s = text;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  switch (parse_magnitude(s, un)) {
    case Magnitude::syntax: return fail(std::string(kParseError));
    case Magnitude::range: return fail(std::string(kRangeError));
    case Magnitude::ok: break;
  }
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && un >= cutoff) return fail(std::string(kRangeError));
  if (neg && un > cutoff) return fail(std::string(kRangeError));
  // Two's complement negation maps 2^63 onto INT64_MIN.
  return static_cast<std::int64_t>(neg ? ~un + 1 : un);
}

std::vector<OptionInfo> option_table() {
  std::vector<OptionInfo> rows;
  for (const auto& o : kOptions) {
    auto [kind, def] = kind_and_default(o);
    rows.push_back(OptionInfo{o.name, kind, o.usage, std::move(def)});
  }
  return rows;
}

std::string usage_listing(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const auto& o : kOptions) {
    auto [kind, def] = kind_and_default(o);
    std::string entry = "  -";
    entry += o.name;
    if (!kind.empty()) {
      entry += ' ';
      entry += kind;
    }
    // A one-letter boolean would keep its usage on the same line; every
    // other entry puts it on the next line, after four spaces and a tab.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : o.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    if (!def.empty()) entry += " (default " + def + ")";
    out += entry;
    out += '\n';
  }
  return out;
}

ParseResult parse_command_line(std::vector<std::string> args) {
  Reader r;
  if (!args.empty()) r.program = args.front();
  r.args = std::move(args);
  r.next = r.args.empty() ? 0 : 1;
  while (r.read_one()) {
  }
  if (!r.result.exit_status) {
    const auto first = r.args.begin() + static_cast<std::ptrdiff_t>(r.next);
    r.result.rest.assign(first, r.args.end());
    // Whatever follows the options would be dropped without a word, and
    // with it every option after a stray value (as in "-prod true -key K").
    if (!r.result.rest.empty()) {
      r.failf("unexpected argument after the options: " + go_quote(r.result.rest.front()) +
              " (options end at the first argument that is not one; a boolean takes its value after "
              "\"=\", as in -prod=true)");
    }
  }
  return std::move(r.result);
}

}  // namespace peerexit::cmd
