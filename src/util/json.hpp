#pragma once
// JSON string writing with the escaping our peers expect from Go's
// encoding/json: HTML-sensitive characters and U+2028/U+2029 escaped, each
// byte of invalid UTF-8 replaced by \ufffd. Writing never fails.
#include <string>
#include <string_view>

namespace peerexit {

// Appends `s` to `out` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view s);

}  // namespace peerexit
