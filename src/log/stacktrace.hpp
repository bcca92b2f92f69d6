#pragma once
// Call-stack capture for error entries, resolved in process (no helper
// programs): frames as "function\n\tpath:line" joined by "\n".
#include <string>

namespace peerexit::log {

// The stack of the calling thread, starting at the frame that
// `return_address` returns into (the logging call's caller) and leaving out
// the outermost frame. Frames whose source is unknown show "??" and 0.
std::string capture_stacktrace(const void* return_address);

}  // namespace peerexit::log
