#pragma once
// The agent's open-descriptor limit. Every tunnel and plain request holds a
// target connection, every server one more, every name lookup its own
// sockets; the usual soft limit of 1024 is reached by a handful of busy
// servers, long before the host's own stream limits.
#include <sys/resource.h>

#include "util/result.hpp"

namespace peerexit::cmd {

// Raises the soft limit on open descriptors to the hard limit (an
// unlimited hard limit counts as the kernel's own ceiling). Returns the
// soft limit in force afterwards.
Result<rlim_t> raise_fd_limit();

}  // namespace peerexit::cmd
