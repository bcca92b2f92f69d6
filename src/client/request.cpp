/*
 * Stores header fields under one canonical spelling and splits and rebuilds URL text. Header
 * methods that read or remove a field go through find, while those that may create one go through
 * slot. Both try the name as written first and make a canonical copy only when that misses, so
 * differently cased spellings reach the same entry. The URL methods work from the stored parts on
 * each call and cache nothing. The free functions check and compare names and values byte by byte,
 * without the locale.
 */
#include "client/request.hpp"

namespace peerexit::client {
namespace {

// Taking unsigned char keeps bytes from 0x80 up from becoming negative table indexes.
bool is_token_char(unsigned char c) { return detail::kTokenChars[c]; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }


// A lone ":" passes too, so "host:" splits into "host" and an empty port.
bool valid_optional_port(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host:port" the way a URL does: the port only when what follows
// the last colon is digits; brackets around an IPv6 literal come off.
void split_host_port(std::string_view in, std::string& host, std::string& port) {
  auto colon = in.rfind(':');
  std::string_view h = in, p;
  // "[::1]:443" gives "::1" and "443". In "[::1]" the last colon is followed by "1]", which is not
  // all digits, so the whole text stays the host.
  if (colon != std::string_view::npos && valid_optional_port(in.substr(colon))) {
    h = in.substr(0, colon);
    p = in.substr(colon + 1);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(p);
}

}  // namespace

// The result points into the caller's buffer and lives no longer than it.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string Header::canonical_key(std::string_view name) {
  for (unsigned char c : name)
    if (!is_token_char(c)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // A hyphen makes the next letter upper case: "x-FORWARDED-for" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

// A declared field without values also yields "", so only has() or values() tells it from an
// absent one.
std::string Header::get(Key name) const {
  auto* v = values(name);
  return v && !v->empty() ? v->front() : std::string();
}

// Names in canonical form (the code's own, and most that arrive) are
// looked up as they are, without making a canonical copy first: a key
// found as written is canonical already, as every key is.
Header::Map::const_iterator Header::find(Key name) const {
  auto it = fields_.find(name.name());
  if (it != fields_.end() || name.canonical()) return it;
  return fields_.find(canonical_key(name.name()));
}

std::vector<std::string>& Header::slot(Key name) {
  auto it = fields_.find(name.name());
  if (it != fields_.end()) return it->second;
  // The canonical spelling may already be stored, so operator[] either finds that entry or makes
  // an empty one.
  if (!name.canonical()) return fields_[canonical_key(name.name())];
  // The name is canonical and was not found above, so this inserts. Map nodes do not move, so the
  // reference outlives later insertions.
  return fields_.emplace(std::string(name.name()), std::vector<std::string>()).first->second;
}

const std::vector<std::string>* Header::values(Key name) const {
  auto it = find(name);
  return it == fields_.end() ? nullptr : &it->second;
}

bool Header::has(Key name) const { return values(name) != nullptr; }

void Header::add(Key name, std::string value) { slot(name).push_back(std::move(value)); }

void Header::set(Key name, std::string value) {
  auto& v = slot(name);
  v.clear();
  v.push_back(std::move(value));
}

void Header::del(Key name) {
  if (auto it = find(name); it != fields_.end()) fields_.erase(it);
}

void Header::declare(Key name) { slot(name); }

bool header_values_contain_token(const std::vector<std::string>* values, std::string_view token) {
  if (!values) return false;
  for (const auto& v : *values) {
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Without a comma, substr(0, npos) takes the whole remainder as the last item.
      auto item = trim_ows(rest.substr(0, comma));
      if (equal_fold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool valid_header_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  return true;
}

bool valid_header_field_value(std::string_view value) {
  // CR and LF are refused, as either could end the field line early; bytes from 0x80 up pass.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string URL::hostname() const {
  std::string h, p;
  split_host_port(host, h, p);
  return h;
}

std::string URL::port() const {
  std::string h, p;
  split_host_port(host, h, p);
  return p;
}

std::string URL::request_uri() const {
  std::string out = opaque;
  if (out.empty()) {
    out = path.empty() ? "/" : path;
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // With neither scheme nor host, the path stands alone: "/a" stays "/a".
    if (!scheme.empty() || !host.empty()) out += "//" + host;
    out += path;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

}  // namespace peerexit::client
