#include "util/free_memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

namespace peerexit {

void release_free_memory() {
  // Looked up rather than linked: the agent links mimalloc, tests and
  // sanitizer builds do not.
  using Collect = void (*)(bool);
  static const auto collect = reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "mi_collect"));
  if (collect != nullptr) {
    collect(true);
  } else {
    ::malloc_trim(0);
  }
}

}  // namespace peerexit
