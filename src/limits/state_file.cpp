#include "limits/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace peerexit::limits {
namespace {

constexpr std::string_view kMagic = "peerexit data budget 1";

Error sys_error(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::string(std::strerror(errno)));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::optional<BudgetState>> load_state(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return std::optional<BudgetState>{};
    return fail(sys_error("cannot read", path));
  }
  std::string magic, period, used;
  if (!std::getline(in, magic) || magic != kMagic || !std::getline(in, period) || !std::getline(in, used) ||
      !period.starts_with("period ") || !used.starts_with("used ")) {
    return fail("not a data budget state file: " + path);
  }
  BudgetState s;
  s.period = period.substr(7);
  const std::string digits = used.substr(5);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.used);
  if (digits.empty() || digits.front() == '-' || ec != std::errc() || end != digits.data() + digits.size())
    return fail("not a data budget state file: " + path);
  return std::optional<BudgetState>(std::move(s));
}

Status save_state(const std::string& path, const BudgetState& s) {
  const std::string tmp = path + ".new";
  std::ostringstream text;
  text << kMagic << "\nperiod " << s.period << "\nused " << s.used << "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_error("cannot write", tmp));
  auto st = write_all(fd, text.str());
  if (st && ::fsync(fd) != 0) st = fail(sys_error("cannot flush", tmp));
  if (::close(fd) != 0 && st) st = fail(sys_error("cannot write", tmp));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp + ": " + st.error().text());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = sys_error("cannot replace", path);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  // The rename is durable once the directory is.
  const std::string dir = dir_of(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(sys_error("cannot open", dir));
  const int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return fail(sys_error("cannot flush", dir));
  return {};
}

}  // namespace peerexit::limits
