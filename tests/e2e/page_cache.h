// Filling a memory cgroup's page cache from a sparse file.
#pragma once

#include "memory_cgroup.h"
#include "sparse_file.h"

namespace e2e {

// Reads the whole file from a child inside the group, so that its page cache
// is charged to the group. False when the read fell short.
bool readIntoPageCache(const test_support::SparseFile& file, const test_support::MemoryCgroup& group);

}  // namespace e2e
