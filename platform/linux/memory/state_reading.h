// One whole reading of the memory that limits this process: discovery and
// counters in one go, for the snapshot, ramsweep-plan and the tests. It sits
// above the watch it opens, so that memory_state.h stays below both.
#pragma once

#include <cstdint>

#include "memory/memory_state.h"

namespace platform::memory {

// Reads /proc/meminfo, /proc/zoneinfo and the limiting cgroup
// (cgroup_discovery.h); fails where that cannot be found for certain.
// pageSizeBytes converts the zones' watermarks, which the kernel gives in pages.
// It is a watch (memory_watch.h) opened and read once: the snapshot and the
// arena's readings go the same way.
MemoryReading readMemoryState(const MemoryRoots& roots, std::uint64_t pageSizeBytes);

// readMemoryState, read again every few milliseconds while the group's
// counters lag its usage (memory_state.h's groupCountsLag), for as long as the
// kernel takes to fold them in at the latest (2.5 s); countsStale where they
// still lag then. What decides a demand or reports one reads this way; the
// guard, which must not wait, reads its watch.
MemoryReading readCurrentMemoryState(const MemoryRoots& roots, std::uint64_t pageSizeBytes);

}  // namespace platform::memory
