#include "limits/units.hpp"

#include <cctype>

namespace peerexit::limits {
namespace {

using Wide = unsigned __int128;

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

// An amount of bytes as the exact fraction num / den.
struct Exact {
  Wide num = 0;
  Wide den = 1;
};

constexpr std::size_t kMaxDigits = 19;  // any 19 digits fit in 64 bits

// "12", "1.5": digits with at most one point; no sign, no exponent. Read
// exactly: leading zeros and trailing zeros after the point aside, at most
// 19 digits. Takes what it reads off `s`.
Result<Exact> number(std::string_view& s) {
  std::size_t i = 0, point = std::string_view::npos;
  for (; i < s.size(); ++i) {
    if (s[i] == '.' && point == std::string_view::npos) {
      point = i;
    } else if (s[i] < '0' || s[i] > '9') {
      break;
    }
  }
  std::string_view whole = s.substr(0, std::min(i, point));
  std::string_view frac = point == std::string_view::npos ? std::string_view{} : s.substr(point + 1, i - point - 1);
  if (whole.empty() && frac.empty()) return fail(Error("want a positive number"));
  s.remove_prefix(i);
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  std::string digits = std::string(whole) + std::string(frac);
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.size() > kMaxDigits || frac.size() > kMaxDigits)
    return fail(Error("too many digits (at most " + std::to_string(kMaxDigits) + ")"));
  Exact e;
  for (char c : digits) e.num = e.num * 10 + static_cast<unsigned>(c - '0');
  for (std::size_t k = 0; k < frac.size(); ++k) e.den *= 10;
  return e;
}

// The amount of data in `s` ("20MB", "100 Mbit", "5GiB"), in bytes.
// Takes what it reads off `s`.
Result<Exact> amount(std::string_view& s) {
  auto n = number(s);
  if (!n) return n;
  s = trim(s);
  if (!s.empty()) {
    const char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s.front())));
    const int power = p == 'k' ? 1 : p == 'm' ? 2 : p == 'g' ? 3 : p == 't' ? 4 : 0;
    if (power > 0) {
      s.remove_prefix(1);
      const bool binary = !s.empty() && (s.front() == 'i' || s.front() == 'I');
      if (binary) s.remove_prefix(1);
      for (int k = 0; k < power; ++k) n->num *= binary ? 1024 : 1000;
    }
  }
  // Bytes or bits: "B" is a byte, "b" and "bit(s)" are bits. A bare
  // number (or prefix) means bytes.
  const std::string rest = lower(s.substr(0, s.find('/')));
  if (rest.starts_with("bits")) {
    n->den *= 8, s.remove_prefix(4);
  } else if (rest.starts_with("bit")) {
    n->den *= 8, s.remove_prefix(3);
  } else if (!s.empty() && s.front() == 'b') {
    n->den *= 8, s.remove_prefix(1);
  } else if (!s.empty() && s.front() == 'B') {
    s.remove_prefix(1);
  }
  if (n->num == 0) return fail(Error("want an amount above zero"));
  return n;
}

// Whether e < bound and e > bound, exactly.
bool below(const Exact& e, std::uint64_t bound) { return e.num < e.den * bound; }
bool above(const Exact& e, std::uint64_t bound) { return e.num > e.den * bound; }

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
  if (!v) return fail(v.error());
  s = trim(s);
  const std::string per = lower(s);
  if (per != "/s" && per != "/sec" && per != "/second" && per != "ps")
    return fail(Error("want an amount per second, e.g. 20MB/s or 100Mbit/s"));
  if (below(*v, static_cast<std::uint64_t>(kMinRate))) return fail(Error("below the lowest rate taken, 1B/s"));
  if (above(*v, static_cast<std::uint64_t>(kMaxRate)))
    return fail(Error("above the highest rate taken, 1TB/s (8Tbit/s)"));
  return static_cast<double>(v->num) / static_cast<double>(v->den);
}

Result<BudgetSetting> parse_budget(std::string_view text) {
  const Error per_period("want an amount per day, week or month, e.g. 200GB/month");
  std::string_view s = trim(text);
  auto v = amount(s);
  if (!v) return fail(v.error());
  s = trim(s);
  if (!s.starts_with("/")) return fail(per_period);
  const std::string per = std::string(trim(lower(s.substr(1))));
  BudgetSetting b;
  if (per == "day" || per == "d") {
    b.period = Period::day;
  } else if (per == "week" || per == "w") {
    b.period = Period::week;
  } else if (per == "month" || per == "mo") {
    b.period = Period::month;
  } else {
    return fail(per_period);
  }
  if (below(*v, 1)) return fail(Error("want at least one byte"));
  if (above(*v, kMaxBudget)) return fail(Error("above the largest budget taken, 1000000TB (1EB) per period"));
  // To the nearest byte.
  b.bytes = static_cast<std::uint64_t>((v->num + v->den / 2) / v->den);
  return b;
}

}  // namespace peerexit::limits
