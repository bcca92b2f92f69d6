#include "client/idna.hpp"

#include <idn2.h>

namespace peerexit::client {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::optional<std::string> idna_ascii(std::string_view host) {
  // ASCII names go out as they are, the way standard HTTP clients leave
  // them: no case folding, no rules about which ASCII bytes may appear.
  if (is_ascii(host)) return std::string(host);
  // UTS #46 processing, non-transitional (so "ß" stays itself rather than
  // turning into "ss"), with its mapping: upper case folds to lower case
  // and full-width letters to their ASCII forms before Punycode.
  std::string in(host);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

std::string join_host_port(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool split_host_port(std::string_view in, std::string& host, std::string& port) {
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

std::string host_line(std::string_view in) {
  if (auto cut = in.find_first_of(" /"); cut != std::string_view::npos) in = in.substr(0, cut);
  std::string out;
  std::string host, port;
  if (split_host_port(in, host, port)) {
    auto a = idna_ascii(host);
    out = a ? join_host_port(*a, port) : std::string(in);
  } else {
    auto a = idna_ascii(in);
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
