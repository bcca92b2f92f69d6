// Where the API key comes from: the order of the sources, key files as
// operators write them, and the blanking of "-key" in the argument memory.
#include "cmd/key_source.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace peerexit::cmd {
namespace {

namespace fs = std::filesystem;

class KeySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/peerexit-key-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static KeyEnvironment env(std::map<std::string, std::string> vars) {
    return KeyEnvironment{[vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    }};
  }

  std::string dir_;
};

TEST_F(KeySourceTest, FirstNonEmptySourceWins) {
  const std::string file = write("key", "from-file\n");
  write("peerexit-key", "  from-credential \r\n");
  const std::string missing = dir_ + "/missing";
  struct Case {
    std::string flag;
    std::map<std::string, std::string> vars;
    std::string key;
    KeySource source;
  };
  const Case cases[] = {
      {"from-flag", {{"PEEREXIT_KEY", "from-env"}, {"PEEREXIT_KEY_FILE", file}}, "from-flag",
       KeySource::command_line},
      {"", {{"PEEREXIT_KEY", "from-env"}, {"PEEREXIT_KEY_FILE", file}}, "from-env",
       KeySource::environment},
      {"", {{"PEEREXIT_KEY", ""}, {"PEEREXIT_KEY_FILE", file}, {"CREDENTIALS_DIRECTORY", dir_}},
       "from-file", KeySource::file},
      {"", {{"CREDENTIALS_DIRECTORY", dir_}}, "from-credential", KeySource::credential},
      // A credentials directory without our credential is someone else's.
      {"", {{"CREDENTIALS_DIRECTORY", missing}}, "", KeySource::none},
      {"", {}, "", KeySource::none},
      // "-key" wins even over a key file that could not be read.
      {"from-flag", {{"PEEREXIT_KEY_FILE", missing}}, "from-flag", KeySource::command_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " / " + std::string(key_source_name(c.source)));
    auto got = resolve_api_key(c.flag, env(c.vars));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->source, c.source);
  }
}

TEST_F(KeySourceTest, UnreadableKeyFileIsAnErrorNamingThePath) {
  const std::string missing = dir_ + "/missing";
  const std::string big = write("big", std::string(kMaxKeyFileSize + 1, 'k'));
  for (const std::string& path : {missing, big, dir_}) {
    SCOPED_TRACE(path);
    auto got = resolve_api_key("", env({{"PEEREXIT_KEY_FILE", path}}));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), ::testing::HasSubstr(path));
  }
}

TEST_F(KeySourceTest, BlankKeyFileFallsThroughToTheCredential) {
  const std::string blank = write("blank", " \n\n");
  write("peerexit-key", "cred");
  auto got = resolve_api_key("", env({{"PEEREXIT_KEY_FILE", blank}, {"CREDENTIALS_DIRECTORY", dir_}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key, "cred");
  EXPECT_EQ(got->source, KeySource::credential);
}

// The parser says where each "-key" value sat; blanking those bytes leaves
// every other argument as it was.
TEST(ScrubArguments, BlanksEveryKeyValueAndNothingElse) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"peerexit", "-key=SECRET", "-ua", "box"}, {"peerexit", "-key=", "-ua", "box"}},
      {{"peerexit", "--key", "SECRET", "-prod"}, {"peerexit", "--key", "", "-prod"}},
      // Given twice, both copies go; a value that looks like an option too.
      {{"peerexit", "-key", "-SECRET", "-key=SECRET2"}, {"peerexit", "-key", "", "-key="}},
      // "-ua" takes "-key" as its value: there is no key to blank.
      {{"peerexit", "-ua", "-key", "rest"}, {"peerexit", "-ua", "-key", "rest"}},
      // After the options end nothing is read, so nothing is touched.
      {{"peerexit", "extra", "-key=SECRET"}, {"peerexit", "extra", "-key=SECRET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const ParseResult parsed = parse_command_line(c.args);
    scrub_arguments(argv.data(), static_cast<int>(c.args.size()), parsed.key_values);
    std::vector<std::string> after;
    for (std::size_t i = 0; i < c.args.size(); ++i) after.emplace_back(argv[i]);
    EXPECT_EQ(after, c.after);
    for (std::size_t i = 0; i < storage.size(); ++i) {
      // Blanked to the end of the argument's memory, not only cut short.
      if (c.after[i] != c.args[i]) {
        EXPECT_EQ(storage[i].find("SECRET"), std::string::npos) << "argument " << i;
      } else {
        EXPECT_EQ(storage[i], c.args[i]);
      }
    }
  }
}

}  // namespace
}  // namespace peerexit::cmd
