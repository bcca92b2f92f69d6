#include "support/json_line.hpp"

#include <cstdint>
#include <cstdio>

namespace peerexit::e2e {
namespace {

// Index just past the JSON value starting at s[i], or npos when malformed.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') ++i;
      else if (s[i] == '"') return i + 1;
    }
    return std::string_view::npos;
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '"') {
        i = skipValue(s, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (s[i] == '{' || s[i] == '[') {
        ++depth;
      } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::optional<std::string> jsonRaw(std::string_view s, std::string_view key) {
  std::size_t i = s.find('{');
  if (i == std::string_view::npos) return std::nullopt;
  ++i;
  while (i < s.size() && s[i] == '"') {
    const std::size_t key_end = skipValue(s, i);
    if (key_end == std::string_view::npos || key_end >= s.size() || s[key_end] != ':') return std::nullopt;
    const std::string_view k = s.substr(i + 1, key_end - i - 2);
    const std::size_t value_end = skipValue(s, key_end + 1);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (k == key) return std::string(s.substr(key_end + 1, value_end - key_end - 1));
    i = value_end;
    if (i < s.size() && s[i] == ',') ++i;
  }
  return std::nullopt;
}

std::optional<std::string> jsonString(std::string_view object, std::string_view key) {
  auto raw = jsonRaw(object, key);
  if (!raw || raw->size() < 2 || raw->front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < raw->size(); ++i) {
    char c = (*raw)[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    c = (*raw)[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        std::uint32_t cp = std::stoul(raw->substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < raw->size() && (*raw)[i + 1] == '\\') {
          std::uint32_t lo = std::stoul(raw->substr(i + 3, 4), nullptr, 16);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        appendUtf8(out, cp);
        break;
      }
      default: out.push_back(c); break;
    }
  }
  return out;
}

std::string jsonQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace peerexit::e2e
