#include "limits/units.hpp"

#include <cctype>
#include <cmath>
#include <optional>

namespace peerexit::limits {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "12", "1.5": digits with at most one point; no sign, no exponent.
std::optional<double> number(std::string_view& s) {
  std::size_t i = 0;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  const double v = std::stod(std::string(s.substr(0, i)));
  s.remove_prefix(i);
  return v;
}

// The amount of data in `s` ("20MB", "100 Mbit", "5GiB"), in bytes.
// Takes what it reads off `s`.
Result<double> amount(std::string_view& s) {
  auto n = number(s);
  if (!n) return fail("want a positive number");
  s = trim(s);
  double scale = 1;
  if (!s.empty()) {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s.front())));
    const int power = p == 'k' ? 1 : p == 'm' ? 2 : p == 'g' ? 3 : p == 't' ? 4 : 0;
    if (power > 0) {
      s.remove_prefix(1);
      const bool binary = !s.empty() && (s.front() == 'i' || s.front() == 'I');
      if (binary) s.remove_prefix(1);
      scale = std::pow(binary ? 1024.0 : 1000.0, power);
    }
  }
  // Bytes or bits: "B" is a byte, "b" and "bit(s)" are bits. A bare
  // number (or prefix) means bytes.
  const std::string rest = lower(s.substr(0, s.find('/')));
  if (rest.starts_with("bits")) {
    scale /= 8, s.remove_prefix(4);
  } else if (rest.starts_with("bit")) {
    scale /= 8, s.remove_prefix(3);
  } else if (!s.empty() && s.front() == 'b') {
    scale /= 8, s.remove_prefix(1);
  } else if (!s.empty() && s.front() == 'B') {
    s.remove_prefix(1);
  }
  const double v = *n * scale;
  if (!(v > 0) || !std::isfinite(v)) return fail("want an amount above zero");
  return v;
}

Error bad(std::string_view text, std::string_view why) {
  return Error("invalid value \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

std::string_view period_name(Period p) {
  switch (p) {
    case Period::day: return "day";
    case Period::week: return "week";
    case Period::month: return "month";
  }
  return "month";
}

Result<double> parse_rate(std::string_view text) {
  std::string_view s = trim(text);
  auto v = amount(s);
  if (!v) return fail(bad(text, v.error().text()));
  s = trim(s);
  const std::string per = lower(s);
  if (per != "/s" && per != "/sec" && per != "/second" && per != "ps")
    return fail(bad(text, "want an amount per second, e.g. 20MB/s or 100Mbit/s"));
  return *v;
}

Result<BudgetSetting> parse_budget(std::string_view text) {
  std::string_view s = trim(text);
  auto v = amount(s);
  if (!v) return fail(bad(text, v.error().text()));
  if (*v < 1 || *v > 9.0e18) return fail(bad(text, "want at least one byte"));
  s = trim(s);
  std::string per = lower(s);
  if (per.starts_with("/")) per = std::string(trim(std::string_view(per).substr(1)));
  BudgetSetting b;
  b.bytes = static_cast<std::uint64_t>(std::llround(*v));
  if (per == "day" || per == "d") {
    b.period = Period::day;
  } else if (per == "week" || per == "w") {
    b.period = Period::week;
  } else if (per == "month" || per == "mo") {
    b.period = Period::month;
  } else {
    return fail(bad(text, "want an amount per day, week or month, e.g. 200GB/month"));
  }
  if (!s.starts_with("/")) return fail(bad(text, "want an amount per day, week or month, e.g. 200GB/month"));
  return b;
}

}  // namespace peerexit::limits
