#pragma once
// The budget's count on disk, so that it survives a restart: a few lines
// of text, replaced atomically (written beside, flushed to the disk,
// renamed over, the directory flushed), so a crash leaves the old or the
// new file and never a torn one. Neither file is ever followed through a
// symbolic link, and reading never waits: whatever sits at the path that
// is not a small regular file is an error, not something to open or read
// to its end.
#include <cstddef>
#include <optional>
#include <string>

#include "limits/budget.hpp"
#include "util/result.hpp"

namespace peerexit::limits {

inline constexpr const char* kStateFileName = "data-budget";
// Beside the state file: the one being written, and where a damaged one
// is kept aside.
inline constexpr const char* kNewSuffix = ".new";
inline constexpr const char* kDamagedSuffix = ".damaged";
// The most a state file may hold; ours take under a hundred bytes.
inline constexpr std::size_t kMaxStateFile = 4096;

// The state kept in `path`; nullopt when there is no file. Anything else
// at the path that is not a regular file of at most kMaxStateFile bytes in
// this format (a symbolic link, a FIFO, a device, a directory, a file too
// large or damaged, one that cannot be read) is an error.
Result<std::optional<BudgetState>> load_state(const std::string& path);

// Moves whatever is at `path` to `path` + kDamagedSuffix (a link itself,
// not what it points to) and returns that name.
Result<std::string> set_aside(const std::string& path);

// Replaces `path` with `s`.
Status save_state(const std::string& path, const BudgetState& s);

}  // namespace peerexit::limits
