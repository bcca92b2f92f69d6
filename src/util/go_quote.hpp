#pragma once
// Double-quoted texts in the style of Go's %q, which servers, operators and
// our own messages ("invalid value %q for flag", "failed to parse multiaddr
// %q") rely on: printable characters as they are, quotation
// marks and backslashes escaped, \a \b \f \n \r \t \v, \xNN for control
// characters and bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// other unprintable code points.
#include <string>
#include <string_view>

namespace peerexit {

std::string go_quote(std::string_view text);

// A code point counts as printable when it is a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool is_printable(char32_t r);

}  // namespace peerexit
