/*
 * Looks up one top-level member of a JSON object line and gives it back as JSON text or as a
 * decoded string, and also writes string literals. Both lookups parse the whole line again on each
 * call.
 */
#include "support/json_line.hpp"

#include <cstdio>

#include "log/json_reader.hpp"

namespace peerexit::e2e {
namespace {

std::optional<peerexit::testing::JsonValue> member(std::string_view object, std::string_view key) {
  auto v = peerexit::testing::JsonReader::parse(object);
  if (!v) return std::nullopt;
  const auto* m = v->get(key);
  if (!m) return std::nullopt;
  // Returns a copy, because the member belongs to the parsed value that dies here.
  return *m;
}

}  // namespace

std::optional<std::string> json_raw(std::string_view object, std::string_view key) {
  using Kind = peerexit::testing::JsonValue::Kind;
  auto m = member(object, key);
  if (!m) return std::nullopt;
  switch (m->kind) {
    // A member that is present but null gives the text "null", while an absent one gives nullopt.
    case Kind::null: return "null";
    case Kind::boolean: return m->boolean ? "true" : "false";
    case Kind::number: return m->text;
    case Kind::string: return json_quote(m->text);
    case Kind::array: return "[...]";
    case Kind::object: return "{...}";
  }
  return std::nullopt;
}

std::optional<std::string> json_string(std::string_view object, std::string_view key) {
  auto m = member(object, key);
  if (!m || m->kind != peerexit::testing::JsonValue::Kind::string) return std::nullopt;
  return m->text;
}

std::string json_quote(std::string_view s) {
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
