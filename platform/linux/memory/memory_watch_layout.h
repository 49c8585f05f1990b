// The watch's layout: one discovery and the files it reads again, shared by
// the watch's reading (memory_watch.cpp) and its look for limits above
// (limit_above_watch.cpp). Not for other users: memory_watch.h is the watch.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "memory/memory_watch.h"

namespace platform::memory {

// No look has read a stall total or a cache size yet.
inline constexpr std::uint64_t kNoStallYet = UINT64_MAX;

// One discovery and the files it reads again: replaced whole when the world
// changes, never changed in place, so that readings on other threads may go
// on through the one they hold.
struct MemoryWatch::Layout {
    std::uint64_t changesBefore = 0;  // changesSeen_ when its discovery began
    MemoryState discovered;
    KeptFile meminfo;
    KeptFile usage;
    KeptFile stat;
    std::vector<WatchedLimit> limits;
    KeptFile processCgroups;
    std::string processCgroupsAsDiscovered;
    KeptFile pressure;  // where the limit above is unknown: the top group's memory.pressure
    // v1 below hidden groups: the process's own group's memory.stat, whose
    // hierarchical_memory_limit shows the least limit above the mount
    // whichever limit the run chose, and its value at the discovery.
    KeptFile ownStat;
    std::optional<std::uint64_t> hierarchicalLimitAsDiscovered;
    // Where a limit above may bind (whyTheRoomIsUnknown): the group's file
    // cache at the last look.
    bool watchCacheFall = false;
    mutable std::atomic<std::uint64_t> lastOwnCacheBytes{kNoStallYet};
    // The stall total of the last look at pressure, in microseconds.
    mutable std::atomic<std::uint64_t> lastStallMicroseconds{kNoStallYet};

    // Opens the files to read again; where descriptors run short it keeps
    // none and every reading goes by path. 0, or the errno of a file missing.
    int keepFilesOpen();
    // Whether a limit file or /proc/self/cgroup differs from the discovery's
    // (or cannot be read): the layout no longer holds.
    bool outOfDate() const;
    // The counters through the open files; limitMoved set where the limiting
    // group's memory.stat shows another limit above the mount.
    MemoryReading readCounters(bool& limitMoved) const;
};

}  // namespace platform::memory
