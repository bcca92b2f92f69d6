#pragma once

namespace peerexit {

// Hands memory the allocator keeps free back to the system: mimalloc's
// collection when the process runs on mimalloc, the C library's trim
// otherwise (which then would find nothing to trim).
void release_free_memory();

}  // namespace peerexit
