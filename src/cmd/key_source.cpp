/*
 * Finds the API key by trying its sources in a fixed order, stopping at the first non-empty one,
 * and blanks the key out of the argument list. Variables are looked up through the KeyEnvironment
 * the caller passes, so resolution itself never calls getenv. The named key file and the systemd
 * credential share one reader, which bounds and trims the content. scrub_arguments() writes into
 * argv in place, so the command line must have been copied and parsed before it runs.
 */
#include "cmd/key_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace peerexit::cmd {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  // Content of white space alone becomes an empty key, which resolve_api_key() passes over in
  // favour of the next source.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

KeyEnvironment process_environment() {
  return KeyEnvironment{[](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }};
}

std::string_view key_source_name(KeySource source) {
  switch (source) {
    case KeySource::command_line: return "command line";
    case KeySource::environment: return "environment";
    case KeySource::file: return "file";
    case KeySource::credential: return "credential";
    case KeySource::none: break;
  }
  return "none";
}

Result<std::string> read_key_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is saved first.
      const int err = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Tested after each append and before trimming: surrounding white space counts, and exactly
    // 65536 bytes still pass.
    if (content.size() > kMaxKeyFileSize) {
      ::close(fd);
      return fail("read " + path + ": larger than " + std::to_string(kMaxKeyFileSize) + " bytes");
    }
  }
  ::close(fd);
  std::string key(trim(content));
  // The copy that held the file's bytes is not left behind in freed memory.
  ::explicit_bzero(content.data(), content.size());
  return key;
}

Result<ResolvedKey> resolve_api_key(std::string_view command_line_key, const KeyEnvironment& env) {
  if (!command_line_key.empty()) return ResolvedKey{std::string(command_line_key), KeySource::command_line};
  if (auto v = env.get(kKeyVariable); v && !v->empty()) {
    return ResolvedKey{std::move(*v), KeySource::environment};
  }
  if (auto path = env.get(kKeyFileVariable); path && !path->empty()) {
    auto key = read_key_file(*path);
    if (!key) return fail(key.error());
    if (!key->empty()) return ResolvedKey{std::move(*key), KeySource::file};
  }
  if (auto dir = env.get(kCredentialsDirVariable); dir && !dir->empty()) {
    const std::string path = *dir + "/" + std::string(kKeyCredential);
    // A path that fails this check is skipped, but one that exists and cannot be read is an error.
    if (::access(path.c_str(), F_OK) == 0) {
      auto key = read_key_file(path);
      if (!key) return fail(key.error());
      if (!key->empty()) return ResolvedKey{std::move(*key), KeySource::credential};
    }
  }
  return ResolvedKey{};
}

void scrub_arguments(char** argv, int argc, const std::vector<ArgSpan>& spans) {
  for (const ArgSpan& span : spans) {
    if (span.index >= static_cast<std::size_t>(argc) || argv[span.index] == nullptr) continue;
    char* arg = argv[span.index];
    const std::size_t len = std::strlen(arg);
    // "-key=K" gives offset 5, so one byte is cleared; "-key K" gives offset 0 in the next
    // argument, which is cleared whole. "-key=" has offset 5 and length 5, leaving nothing to
    // clear.
    if (span.offset >= len) continue;
    // explicit_bzero: the store must not be optimised away as dead.
    ::explicit_bzero(arg + span.offset, len - span.offset);
  }
}

}  // namespace peerexit::cmd
