#pragma once
// The manual page peerexit(1), in troff, made from the option table so the
// two never disagree.
#include <string>

namespace peerexit::cmd {

std::string man_page(const std::string& version);

}  // namespace peerexit::cmd
