// One reading of the memory that limits this process, and the two numbers the
// layer derives from it: the page counts that host_statistics reports and the
// budget of the arena. Both come from the same reading and the same rules, so
// that (free + inactive) never exceeds what the arena will hand out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "memory/cgroup_discovery.h"
#include "memory/cgroup_memory.h"
#include "memory/memory_counters.h"
#include "memory/touch_cost.h"

namespace platform::memory {

// Where the files are read from. Tests point these at a fixture tree.
struct MemoryRoots {
    std::string procRoot = "/";        // holds proc/meminfo, proc/zoneinfo, proc/self/*
    std::string filesystemRoot = "/";  // what the mount points of proc/self/mountinfo are under
};

struct MemoryState {
    HostMeminfo host;
    std::uint64_t lowWatermarkBytes = 0;    // sum of the zones' low watermarks
    std::optional<LimitingCgroup> cgroup;   // none: the host's counts apply
    // False where /proc/meminfo is a container's view rather than the
    // kernel's (memory_watch.h): the cgroup's counts then rule alone.
    bool hostCountsApply = true;
    // The CPUs /proc/zoneinfo lists page sets for; 0 where it lists none.
    std::uint32_t onlineProcessors = 0;
    // A limit above the groups in sight has been seen reclaiming during this
    // watch (memory_watch.h): the room it leaves is unknown, so there is none.
    bool reclaimAboveSeen = false;
};

struct MemoryReading {
    int error = 0;  // 0, the errno of a failed read, or EINVAL for a missing or absurd counter
    MemoryState state;
    // Set by readCurrentMemoryState (state_reading.h) only: the group's
    // counters still lagged its usage when the wait for them ended.
    bool countsStale = false;
};

// Whether a group's memory.stat lags its usage: the pages on its lists sum to
// more than the group is charged for, beyond what the CPUs' batches of
// changes may hold (readingDriftBytes). The kernel folds a group's counters
// in lazily: a parent's totals stayed at what they were before a purge for up
// to 2 s after it on 7.3, while its usage was current. Only counters behind a
// fall of the group's memory show, which is the way a purge moves them.
bool groupCountsLag(const LimitingCgroup& group, std::uint32_t onlineProcessors);

// The memory the arena's blocks may cost now, in bytes. The host: the larger
// of MemAvailable and (free above the low watermarks + clean inactive file),
// less the margin of MemTotal. In a limiting cgroup: the smaller of that and
// safeCgroupBytes. None at all once a limit above has been seen reclaiming. Swap is never counted on: MemAvailable excludes it, and so
// does the cgroup's reclaimable part.
std::uint64_t safeArenaBytes(const MemoryState& state);

// How much more anyone may take before the memory that limits the process is
// half-way into its safety margin, the nearer of the host and the limiting
// cgroup; 0 when it is there or past it, or once a limit above the groups in
// sight has been seen reclaiming. A pressure purge ends with this near
// the other half of the margin; if it reaches 0 while the arena lives, the
// arena gives its pages back (arena_guard.h).
std::uint64_t bytesBeforeHalfMargin(const MemoryState& state);

// Whether the host's free memory above its low watermarks is within its
// safety margin. From there on the kernel supplies a huge page only by
// reclaiming and compacting memory in the faulting thread, which on a small
// or fragmented host can hold that thread for minutes; small pages come from
// reclaim alone. False where /proc/meminfo is a container's view: the host's
// free memory is then unknown, and a container's limit is met by its own
// group's reclaim, which compacts nothing.
bool hostFreeWithinMargin(const MemoryState& state);

// The block bytes whose touching costs at most memoryBytes (touch_cost.h).
std::uint64_t blockBytesWithin(std::uint64_t memoryBytes, std::uint64_t touchCostEighths);
// What touching blockBytes costs, rounded up; nullopt past 64 bits.
std::optional<std::uint64_t> memoryCostOf(std::uint64_t blockBytes, std::uint64_t touchCostEighths);

struct PageCounts {
    std::uint32_t freePages = 0;
    std::uint32_t activePages = 0;
    std::uint32_t inactivePages = 0;
    std::uint32_t wiredPages = 0;
};

// The four counts, in pages of pageSizeBytes, rounded down; a count above
// 2^32 - 1 pages (16 TiB at 4 KiB) becomes UINT32_MAX, the most the 32-bit
// field can say.
//   free     the host: MemFree less the low watermarks (never below 0);
//            in a cgroup: the smaller of that and limit - usage - margin.
//   inactive clean inactive file pages, plus inactive anonymous pages only as
//            far as SwapFree reaches (in a cgroup: its lists, and on v2 only as
//            far as the least memory.swap.max room of it and its ancestors).
//   active   active anonymous + active file.
//   wired    the host: Unevictable + SUnreclaim + KernelStack + PageTables,
//            the memory no reclaim can touch. In a cgroup: unevictable plus
//            what the cgroup is charged for beyond its LRU lists (kernel
//            memory: slab, stacks, page tables; v1 does not split its slab
//            into reclaimable and not, so this errs high by the reclaimable slab).
// Then inactive, and if need be free, is lowered until free + inactive are
// block bytes whose touching costs at most safeArenaBytes(state) -
// readingDriftBytes(state): what the arena will hand out.
PageCounts computePageCounts(const MemoryState& state, std::uint64_t pageSizeBytes,
                             std::uint64_t touchCostEighths);

// Kept out of the counts so that the arena, reading again a moment later,
// still meets the whole demand: between the snapshot and the last block the
// run itself uses memory the arena does not see as its own (the workers' and
// the guard's threads, their kernel stacks, a sanitizer's shadow, and the
// page tables of the touched pages, 8 bytes per 4 KiB page, about 0.2%, which
// are kernel memory outside the process's RssAnon); a block refused for that
// leaves a whole worker's share unasked. And the counts lag by what each CPU
// holds for itself: the host's, free pages in its per-CPU lists and counter
// updates it folds in only every so many pages (/proc/meminfo sees neither);
// a group's, the 64 pages of changes each CPU gathers before the group's
// counters see them. max(8 MiB, 1/256 of the budget, and wherever the host's
// counts are the tighter bound, a group or none, 2 MiB per CPU; where a
// group's are, 256 KiB per CPU). docs/history.md has what was measured.
std::uint64_t readingDriftBytes(const MemoryState& state);

}  // namespace platform::memory
