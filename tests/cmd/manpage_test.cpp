// peerexit(1) is made from the option table: every option is in it with
// its kind, usage text and default as the usage listing shows them.
#include "cmd/manpage.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/flags.hpp"

namespace peerexit::cmd {
namespace {

using ::testing::HasSubstr;

// troff's minus signs back to plain dashes.
std::string plain(std::string s) {
  for (std::size_t at; (at = s.find("\\-")) != std::string::npos;) s.replace(at, 2, "-");
  return s;
}

TEST(ManPage, ListsEveryOptionOfTheTable) {
  const std::string page = plain(man_page("1.2.3"));
  EXPECT_THAT(page, ::testing::StartsWith(".TH PEEREXIT 1 "));
  EXPECT_THAT(page, HasSubstr("peerexit 1.2.3"));
  const auto table = option_table();
  ASSERT_EQ(table.size(), 15u);
  for (const auto& o : table) {
    SCOPED_TRACE(std::string(o.name));
    if (o.kind.empty()) {
      EXPECT_THAT(page, HasSubstr(".B -" + std::string(o.name) + "\n"));
    } else {
      EXPECT_THAT(page, HasSubstr(".BI \"-" + std::string(o.name) + " \" " + std::string(o.kind) + "\n"));
    }
    if (!o.usage.empty()) {
      EXPECT_THAT(page, HasSubstr(plain(std::string(o.usage))));
    }
    if (!o.default_value.empty()) {
      EXPECT_THAT(page, HasSubstr("(default " + o.default_value + ")"));
    }
  }
  for (const char* v : {"PEEREXIT_KEY", "PEEREXIT_KEY_FILE", "PEEREXIT_METRICS_ADDR", "peerexit-key"}) {
    EXPECT_THAT(page, HasSubstr(v));
  }
}

// Every exit status the agent ends with is named, with what leads to it.
TEST(ManPage, NamesEveryExitStatus) {
  const std::string page = plain(man_page("1.2.3"));
  const auto at = page.find(".SH EXIT STATUS\n");
  ASSERT_NE(at, std::string::npos);
  const std::string section = page.substr(at, page.find(".SH", at + 1) - at);
  for (const char* status : {"0 after", "1 after", "2 after", "78 (EX_CONFIG) when a server refused the API key"}) {
    EXPECT_THAT(section, HasSubstr(status));
  }
}

// The listing and the page come from the same rows.
TEST(ManPage, TableMatchesTheUsageListing) {
  const std::string usage = usage_listing("peerexit");
  for (const auto& o : option_table()) {
    std::string entry = "  -" + std::string(o.name);
    if (!o.kind.empty()) entry += " " + std::string(o.kind);
    EXPECT_THAT(usage, HasSubstr(entry + "\n"));
  }
}

}  // namespace
}  // namespace peerexit::cmd
