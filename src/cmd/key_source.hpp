#pragma once
// Where the API key comes from when the agent runs unattended. A key on the
// command line is readable by every local user through ps(1), so a service
// passes it through the environment, a file, or a systemd credential
// instead; "-key" still wins when given.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/flags.hpp"
#include "util/result.hpp"

namespace peerexit::cmd {

// The variables and the credential name an operator sets.
inline constexpr std::string_view kKeyVariable = "PEEREXIT_KEY";
inline constexpr std::string_view kKeyFileVariable = "PEEREXIT_KEY_FILE";
inline constexpr std::string_view kCredentialsDirVariable = "CREDENTIALS_DIRECTORY";
inline constexpr std::string_view kKeyCredential = "peerexit-key";

// A key file holds one key; anything larger is not one.
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

struct KeyEnvironment {
  // Returns the variable's value, or nothing when it is not set.
  std::function<std::optional<std::string>(std::string_view)> get;
};

// The process's own environment.
KeyEnvironment process_environment();

// Where the key was found, for the start-up entry (never the key itself).
enum class KeySource { none, command_line, environment, file, credential };
std::string_view key_source_name(KeySource source);

struct ResolvedKey {
  std::string key;
  KeySource source = KeySource::none;
};

// The first non-empty key of: "-key", PEEREXIT_KEY, the file named by
// PEEREXIT_KEY_FILE, $CREDENTIALS_DIRECTORY/peerexit-key. A file's key is
// its content without surrounding white space (editors add a final line
// feed). A file that is named but cannot be read is an error naming the
// path; a missing credential file is not (the directory is shared by all of
// a unit's credentials). No source at all gives an empty key, which
// validation then reports.
Result<ResolvedKey> resolve_api_key(std::string_view command_line_key, const KeyEnvironment& env);

// Reads a key file: at most kMaxKeyFileSize bytes, white space trimmed.
Result<std::string> read_key_file(const std::string& path);

// Overwrites the argument bytes that held a "-key" value with NULs, so
// /proc/PID/cmdline and ps(1) no longer show it. `spans` come from the
// command-line parser and index into argv.
void scrub_arguments(char** argv, int argc, const std::vector<ArgSpan>& spans);

}  // namespace peerexit::cmd
