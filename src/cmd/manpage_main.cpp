// Writes the manual page to standard output; run by the build.
#include <cstdio>
#include <string>

#include "cmd/manpage.hpp"

int main(int argc, char** argv) {
  const std::string page = peerexit::cmd::man_page(argc > 1 ? argv[1] : "");
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
