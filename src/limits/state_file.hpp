#pragma once
// The budget's count on disk, so that it survives a restart: a few lines
// of text, replaced atomically (written beside, flushed to the disk,
// renamed over, the directory flushed), so a crash leaves the old or the
// new file and never a torn one.
#include <optional>
#include <string>

#include "limits/budget.hpp"
#include "util/result.hpp"

namespace peerexit::limits {

inline constexpr const char* kStateFileName = "data-budget";

// The state kept in `path`; nullopt when there is no file. A file that
// cannot be read or is not in this format is an error.
Result<std::optional<BudgetState>> load_state(const std::string& path);

// Replaces `path` with `s`.
Status save_state(const std::string& path, const BudgetState& s);

}  // namespace peerexit::limits
