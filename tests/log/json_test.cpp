/*
 * Checks append_json_string by exact output, first with a table of named inputs and then with a
 * sweep over every scalar value outside ASCII. The table's expected texts also go through
 * JsonReader, so an expectation that isn't valid JSON fails as well. The sweep builds its input
 * with append_utf8, the same function the reader decodes with.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json_reader.hpp"

namespace peerexit {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;  // including the quotes
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in its messages in
// place of the bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, WritesGoCompatibleEscapes) {
  // The prefix shows that the function appends and leaves what is already in the string alone.
  std::string out = "prefix:";
  append_json_string(out, GetParam().in);
  EXPECT_EQ(out, "prefix:" + GetParam().want);
  // Whatever the input, the result is a JSON string a strict reader takes.
  EXPECT_TRUE(testing::JsonReader::parse(GetParam().want));
}

// Some inputs are written in pieces on purpose. The NUL is added with + '\0' to a std::string, as
// a plain literal would end there, and "\xa8" is split from "b" because a hex escape would take
// the b as one more digit. In "TruncatedBeforeValid", E2 wants a continuation byte but meets C3;
// E2 alone is replaced, and C3 A9 is then read as a valid character. The last argument names the
// tests, so the case names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscapeTest,
    ::testing::Values(
        EscapeCase{"Empty", "", R"("")"},
        EscapeCase{"Plain", "api-key_123 /x", R"("api-key_123 /x")"},
        EscapeCase{"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")"},
        EscapeCase{"LineFeedReturnTab", "a\nb\rc\td", R"("a\nb\rc\td")"},
        EscapeCase{"OtherControls", "\x01\x08\x0c\x1f"s + '\0', R"("\u0001\u0008\u000c\u001f\u0000")"},
        EscapeCase{"Html", "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
        EscapeCase{"DelUnchanged", "a\x7f", "\"a\x7f\""},
        EscapeCase{"ValidMultibyteUnchanged", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                   "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        EscapeCase{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c",
                   R"("a\u2028b\u2029c")"},
        EscapeCase{"NeighboursOfSeparatorsUnchanged", "\xe2\x80\xa7\xe2\x80\xaa",
                   "\"\xe2\x80\xa7\xe2\x80\xaa\""},
        EscapeCase{"ReplacementCharacterItselfUnchanged", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        EscapeCase{"LargestCodePoint", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        EscapeCase{"LoneContinuation", "a\x80z", R"("a\ufffdz")"},
        EscapeCase{"InvalidLeadBytes", "\xc0\xc1\xf5\xff", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"OverlongTwoByte", "\xc0\xaf", R"("\ufffd\ufffd")"},
        EscapeCase{"OverlongThreeByte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"OverlongFourByte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"AboveMaxCodePoint", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        // A cut sequence costs one replacement per byte, and the byte that
        // broke it is read afresh.
        EscapeCase{"TruncatedAtEnd", "\xe2\x82", R"("\ufffd\ufffd")"},
        EscapeCase{"TruncatedBeforeAscii", "\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
        EscapeCase{"TruncatedBeforeValid", "\xe2\xc3\xa9", "\"\\ufffd\xc3\xa9\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every scalar value from U+0080 up passes through unchanged except the two
// separators: catches off-by-one range limits in the validity rules.
TEST(JsonEscape, EveryNonAsciiScalarValueRoundTrips) {
  std::string in;
  std::string out;
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    // Surrogates aren't scalar values, and their UTF-8 form is invalid; the "Surrogate" case above
    // covers them.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // Both calls append, so both strings must be emptied each round. Reusing them spares new
    // allocations over more than a million rounds.
    in.clear();
    testing::append_utf8(in, cp);
    out.clear();
    append_json_string(out, in);
    if (cp == 0x2028 || cp == 0x2029) {
      ASSERT_EQ(out, cp == 0x2028 ? R"("\u2028")" : R"("\u2029")");
    } else {
      // An ASSERT stops at the first wrong code point, where an EXPECT could report a whole range
      // of them one by one.
      ASSERT_EQ(out, '"' + in + '"') << "U+" << std::hex << cp;
    }
  }
}

}  // namespace
}  // namespace peerexit
