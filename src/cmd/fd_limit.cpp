#include "cmd/fd_limit.hpp"

#include <cerrno>
#include <fstream>
#include <string>

namespace peerexit::cmd {
namespace {

Error system_error(const std::string& call) {
  const boost::system::error_code ec(errno, boost::system::system_category());
  return Error(ec, call + ": " + ec.message());
}

// The most descriptors a process can have open (fs.nr_open); a limit
// beyond it is refused.
rlim_t kernel_ceiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  rlim_t n = 0;
  if (in >> n && n > 0) return n;
  return 1024 * 1024;  // the kernel's default
}

}  // namespace

Result<rlim_t> raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(system_error("getrlimit"));
  }
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? kernel_ceiling() : lim.rlim_max;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return lim.rlim_cur;
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail(system_error("setrlimit"));
  }
  return lim.rlim_cur;
}

}  // namespace peerexit::cmd
