/*
 * Stores a budget count as three short text lines and reads it back strictly. Loading checks the
 * opened descriptor, reads a bounded amount and parses it; saving writes a fresh file and renames
 * it over the old one. The temporary name is fixed for a given path, so two saves to one path must
 * not overlap.
 */
#include "limits/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace peerexit::limits {
namespace {

// Must match the first line exactly. A file with any other first line counts as damaged, so
// changing this text discards existing counts.
constexpr std::string_view kMagic = "peerexit data budget 1";

// Reads errno, so it has to run before any other call that may change it.
Error sys_error(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

// "/data-budget" gives "/", "state/data-budget" gives "state", and a bare "data-budget" gives ".",
// so the result can always be opened as a directory name.
std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Closes on every return path and ignores the result of close(), which is why save_state() handles
// its written file by hand.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// write() may take only part of the data, so the loop goes on from `off`; a call interrupted by a
// signal is repeated.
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

// Up to `limit` + 1 bytes of the open file.
Result<std::string> read_bounded(int fd, const std::string& path, std::size_t limit) {
  // The extra byte is how the caller tells a file of exactly `limit` bytes from a longer one.
  std::string text(limit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sys_error("cannot read", path));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The next line of `text` (without its line feed); false when none is left.
bool next_line(std::string_view& text, std::string_view& line) {
  if (text.empty()) return false;
  const auto nl = text.find('\n');
  // With no line feed left, `nl` is npos and substr() takes the rest, so a last line without one
  // still counts.
  line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return true;
}

std::optional<BudgetState> parse(std::string_view text) {
  std::string_view magic, period, used;
  if (!next_line(text, magic) || magic != kMagic || !next_line(text, period) || !next_line(text, used) ||
      !period.starts_with("period ") || !used.starts_with("used "))
    return std::nullopt;
  BudgetState s;
  s.period = std::string(period.substr(7));
  const std::string_view digits = used.substr(5);
  // Overflow of 64 bits shows up in `ec`, and trailing text in `end`: "used 12x" stops at the x
  // and is rejected below.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.used);
  if (!valid_period_key(s.period) || digits.empty() || digits.front() == '-' || ec != std::errc() ||
      end != digits.data() + digits.size())
    return std::nullopt;
  return s;
}

}  // namespace

Result<std::optional<BudgetState>> load_state(const std::string& path) {
  // No following a link, and no waiting for a FIFO's writer.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<BudgetState>{};
    if (errno == ELOOP) return fail("a symbolic link, not followed: " + path);
    return fail(sys_error("cannot open", path));
  }
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(sys_error("cannot stat", path));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: " + path);
  if (st.st_size > static_cast<off_t>(kMaxStateFile))
    return fail("larger than " + std::to_string(kMaxStateFile) + " bytes: " + path);
  auto text = read_bounded(fd.get(), path, kMaxStateFile);
  if (!text) return fail(text.error());
  // The file may have grown since fstat(), so the size is checked again on what was really read.
  if (text->size() > kMaxStateFile) return fail("larger than " + std::to_string(kMaxStateFile) + " bytes: " + path);
  auto s = parse(*text);
  if (!s) return fail("not a data budget state file: " + path);
  return std::optional<BudgetState>(std::move(*s));
}

// rename() replaces a file already kept under that name, so only the latest damaged one remains.
Result<std::string> set_aside(const std::string& path) {
  const std::string aside = path + kDamagedSuffix;
  if (::rename(path.c_str(), aside.c_str()) != 0) return fail(sys_error("cannot move aside", path));
  return aside;
}

Status save_state(const std::string& path, const BudgetState& s) {
  const std::string tmp = path + kNewSuffix;
  std::string text(kMagic);
  text.append("\nperiod ").append(s.period).append("\nused ").append(std::to_string(s.used)).append("\n");
  // A stale file (or a planted link) goes first; then only a file of our
  // own making is written.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(sys_error("cannot remove", tmp));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sys_error("cannot write", tmp));
  auto st = write_all(fd, text);
  // Flushed before the rename; otherwise a crash could leave the new name on disk without its
  // contents.
  if (st && ::fsync(fd) != 0) st = fail(sys_error("cannot flush", tmp));
  // close() runs even after an earlier failure, so the descriptor is not leaked, while the first
  // error is the one kept.
  if (::close(fd) != 0 && st) st = fail(sys_error("cannot write", tmp));
  if (!st) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp + ": " + st.error().text());
  }
  // rename() replaces a link at `path` itself, never what it points to.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Built before the unlink, which could overwrite errno.
    auto e = sys_error("cannot replace", path);
    ::unlink(tmp.c_str());
    return fail(e);
  }
  // The rename is durable once the directory is.
  const std::string dir = dir_of(path);
  const Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail(sys_error("cannot open", dir));
  // A failure from here on is reported although the new file is already in place.
  if (::fsync(dfd.get()) != 0) return fail(sys_error("cannot flush", dir));
  return {};
}

}  // namespace peerexit::limits
