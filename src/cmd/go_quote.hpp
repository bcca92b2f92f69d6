#pragma once
// Double-quoted texts in the style our operators know from the usage
// listing and fault messages: printable characters as they are, quotation
// marks and backslashes escaped, \a \b \f \n \r \t \v, \xNN for control
// characters and bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for
// other unprintable code points.
#include <string>
#include <string_view>

namespace peerexit::cmd {

std::string go_quote(std::string_view text);

// A code point counts as printable when it is a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool is_printable(char32_t r);

}  // namespace peerexit::cmd
