/*
 * Turns a JSON text into a tree of JsonValue nodes by recursive descent. JsonReader::parse sets up
 * a reader whose methods share one cursor into the text; value looks at the next character and
 * hands over to the method for that kind, and array and object call value again, one level deeper,
 * for what they hold. When a step fails, parse drops the partly filled tree and returns nothing.
 * append_utf8 serves the string decoder, and tests can use it to build input.
 */
#pragma once
// A strict reader for the compact JSON our encoders write: no whitespace
// between tokens is accepted, object members keep their order, and string
// escapes are decoded back to UTF-8 so tests compare what a consumer sees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peerexit::testing {

// Appends the UTF-8 form of a code point.
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+20AC, the top 4 bits give 0xE2, the middle 6 give 0x82 and the low 6 give 0xAC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The kind says which of the other fields count. In an object, keys[i] names items[i], so both
// vectors must keep the same length; in an array keys stays empty.
struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
  bool boolean = false;
  std::string text;  // a string's decoded value, or a number's digits
  std::vector<JsonValue> items;   // array elements, or object member values
  std::vector<std::string> keys;  // object member names, in order

  // Returns the first member of that name, or null when there is none, which is also the answer
  // for any value that isn't an object. The pointer is into items and lasts only as long as this
  // value is left unchanged.
  const JsonValue* get(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
};

class JsonReader {
 public:
  // The whole of `s` must be one value.
  static std::optional<JsonValue> parse(std::string_view s) {
    JsonReader r(s);
    JsonValue v;
    // Text left over after the value is an error too: "1 " and "{}{}" are both refused.
    if (!r.value(v, 0) || r.pos_ != s.size()) return std::nullopt;
    return v;
  }

 private:
  explicit JsonReader(std::string_view s) : s_(s) {}

  // Moves the cursor only on a match, so a caller can try one character and then another at the
  // same place.
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // The cursor never passes the end of the text, which substr needs in order not to throw. Near
  // the end substr returns a shorter piece, which then doesn't equal the word.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& v, int depth) {
    // The outermost value has depth 0, so values up to 32 levels below it are read; deeper nesting
    // fails instead of using up the call stack.
    if (depth > 32 || pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = JsonValue::Kind::string;
      return string(v.text);
    }
    if (literal("true")) {
      v.kind = JsonValue::Kind::boolean;
      v.boolean = true;
      return true;
    }
    if (literal("false")) {
      v.kind = JsonValue::Kind::boolean;
      return true;
    }
    // Nothing to set, since a new JsonValue already has the kind null.
    if (literal("null")) return true;
    return number(v);
  }

  bool number(JsonValue& v) {
    const std::size_t start = pos_;
    eat('-');
    while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' ||
                                s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-')) {
      ++pos_;
    }
    if (pos_ == start) return false;
    v.kind = JsonValue::Kind::number;
    // Kept as text and not converted, so large numbers lose no digits: -42 is read back as "-42".
    v.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::array;
    ++pos_;
    // The empty array is settled before the loop, because the loop wants a value after each comma;
    // that is how "[1,]" is refused.
    if (eat(']')) return true;
    do {
      v.items.emplace_back();
      if (!value(v.items.back(), depth + 1)) return false;
    } while (eat(','));
    return eat(']');
  }

  bool object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::object;
    ++pos_;
    if (eat('}')) return true;
    do {
      // The name and its value get their slots together, which keeps keys and items in step.
      // Duplicate names are all kept.
      v.keys.emplace_back();
      v.items.emplace_back();
      if (!string(v.keys.back()) || !eat(':') || !value(v.items.back(), depth + 1)) return false;
    } while (eat(','));
    return eat('}');
  }

  // Each digit shifts the earlier ones up by 4 bits, so "00e9" gives 0xE9. Both cases of the
  // letters are taken.
  bool hex4(std::uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool string(std::string& out) {
    if (!eat('"')) return false;
    while (pos_ < s_.size()) {
      // As unsigned, bytes from 0x80 up are not mistaken for negative values below 0x20 and
      // refused as control characters.
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= s_.size()) return false;
      switch (s_[pos_++]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // Only a view, so the text must outlive the reader; parse keeps its reader local, and the values
  // it returns own their strings.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace peerexit::testing
