#include "client/idna.hpp"

#include <cstdint>
#include <vector>

namespace peerexit::client {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool decode_utf8(std::string_view s, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xe0) == 0xc0) { cp = c & 0x1f; len = 2; }
    else if ((c & 0xf0) == 0xe0) { cp = c & 0x0f; len = 3; }
    else if ((c & 0xf8) == 0xf0) { cp = c & 0x07; len = 4; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    i += len;
  }
  return true;
}

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((36 - 1) * 26) / 2) {
    delta /= 36 - 1;
    k += 36;
  }
  return k + (36 * delta) / (delta + 38);
}

// RFC 3492 encoding of one label's code points.
bool punycode(const std::vector<std::uint32_t>& in, std::string& out) {
  std::uint32_t n = 128, delta = 0, bias = 72;
  std::size_t basic = 0;
  for (auto cp : in)
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      ++basic;
    }
  std::size_t h = basic;
  if (basic > 0) out.push_back('-');
  while (h < in.size()) {
    std::uint32_t m = UINT32_MAX;
    for (auto cp : in)
      if (cp >= n && cp < m) m = cp;
    if (static_cast<std::uint64_t>(m - n) * (h + 1) + delta > UINT32_MAX) return false;
    delta += (m - n) * static_cast<std::uint32_t>(h + 1);
    n = m;
    for (auto cp : in) {
      if (cp < n && ++delta == 0) return false;
      if (cp != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = 36;; k += 36) {
        std::uint32_t t = k <= bias ? 1 : (k >= bias + 26 ? 26 : k - bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (36 - t)));
        q = (q - t) / (36 - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, static_cast<std::uint32_t>(h + 1), h == basic);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  return true;
}

}  // namespace

std::optional<std::string> idnaASCII(std::string_view host) {
  if (is_ascii(host)) return std::string(host);
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::vector<std::uint32_t> cps;
    if (!decode_utf8(label, cps)) return std::nullopt;
    if (is_ascii(label)) {
      for (auto cp : cps) out.push_back(static_cast<char>(cp));
    } else {
      out += "xn--";
      if (!punycode(cps, out)) return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool splitHostPort(std::string_view in, std::string& host, std::string& port) {
  if (!in.empty() && in[0] == '[') {
    auto close = in.find(']');
    if (close == std::string_view::npos || close + 1 >= in.size() || in[close + 1] != ':') return false;
    host.assign(in.substr(1, close - 1));
    port.assign(in.substr(close + 2));
    return port.find_first_of("[]:") == std::string::npos;
  }
  auto colon = in.rfind(':');
  if (colon == std::string_view::npos) return false;
  host.assign(in.substr(0, colon));
  port.assign(in.substr(colon + 1));
  return host.find_first_of("[]:") == std::string::npos;
}

std::string hostLine(std::string_view in) {
  if (auto cut = in.find_first_of(" /"); cut != std::string_view::npos) in = in.substr(0, cut);
  std::string out;
  std::string host, port;
  if (splitHostPort(in, host, port)) {
    auto a = idnaASCII(host);
    out = a ? joinHostPort(*a, port) : std::string(in);
  } else {
    auto a = idnaASCII(in);
    out = a ? *a : std::string(in);
  }
  // Zone identifiers are local to this machine and never sent.
  if (out.starts_with("[")) {
    auto close = out.rfind(']');
    if (close != std::string::npos) {
      auto pct = out.rfind('%', close);
      if (pct != std::string::npos) out = out.substr(0, pct) + out.substr(close);
    }
  }
  return out;
}

}  // namespace peerexit::client
