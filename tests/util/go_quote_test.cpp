#include "util/go_quote.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace peerexit {
namespace {

TEST(GoQuote, EscapesLikeGo) {
  // The control-byte row passes its length, 4, because a string built from the bare literal would
  // end at the leading zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"tcp", R"("tcp")"},
      {"127.0.0.1:53", R"("127.0.0.1:53")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\u00b5s \u00e9 \u4e16 \U0001f600", "\"\u00b5s \u00e9 \u4e16 \U0001f600\""},
      {"\ufffd", "\"\ufffd\""},          // an encoded replacement character is printable
      {"\u00a0", R"("\u00a0")"},          // no-break space
      {"\u00ad", R"("\u00ad")"},          // soft hyphen (format)
      {"\u200b\u2028", R"("\u200b\u2028")"},
      {"\ue000", R"("\ue000")"},          // private use
      {"\U000e0001", R"("\U000e0001")"},  // language tag (format)
      {"\U0010ffff", R"("\U0010ffff")"},  // noncharacter
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},            // truncated sequence
      {"\xc3(", R"("\xc3(")"},            // bad continuation byte
      {"\xc0\xaf", R"("\xc0\xaf")"},      // overlong
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  // Streaming want tells which row failed, as they all share this line.
  for (const auto& [in, want] : cases) EXPECT_EQ(go_quote(in), want) << want;
}

TEST(GoQuote, PrintableBoundaries) {
  EXPECT_TRUE(is_printable(' '));
  EXPECT_TRUE(is_printable('~'));
  EXPECT_FALSE(is_printable(0x7f));
  EXPECT_FALSE(is_printable(0x9f));
  EXPECT_FALSE(is_printable(0xa0));
  EXPECT_TRUE(is_printable(0xa1));
  EXPECT_FALSE(is_printable(0x3000));  // ideographic space
  EXPECT_TRUE(is_printable(0x3001));
  EXPECT_FALSE(is_printable(0xd800));
  // One past U+10FFFF, the last code point.
  EXPECT_FALSE(is_printable(0x110000));
}

}  // namespace
}  // namespace peerexit
