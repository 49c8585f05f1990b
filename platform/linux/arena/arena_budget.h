// The memory the arena's blocks may cost in all, from a reading taken now, and
// how much of it may be firmly held at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct ArenaBudgetReading {
    // What is safe to take now (memory_state.h's safeArenaBytes).
    std::uint64_t safeBytes = 0;
    // The process's anonymous resident memory now.
    std::uint64_t processAnonBytes = 0;
};

struct ArenaBudgetStart {
    // What was safe at the arena's creation: the most its blocks may ever cost.
    std::uint64_t budgetBytes = 0;
    // The process's anonymous resident memory at the arena's creation.
    std::uint64_t processAnonBytes = 0;
};

// The budget, and no more than is safe now. Safe-now already lacks whatever
// the process has touched since creation, which the arena's blocks were
// allowed to take, so that growth is added back; anything else that fell
// (another process allocating) is lost to the arena. The process's growth
// outside the arena (a worker's stack, a sanitizer's shadow) is added back as
// well, as if it were the arena's: the arena cannot tell the two apart, and
// such growth is small beside the margin.
//
// Pages marked lazily freeable (lazilyFreedBytes) are counted once: they stay
// in the process's anonymous memory until the kernel reclaims them, and the
// kernel already counts them as memory it can take (inactive file pages, in
// MemAvailable and in a cgroup's reclaimable part), so they are taken out of
// the growth. Where the kernel has reclaimed some of them meanwhile, they are
// counted as free memory and not in the growth: the budget then errs low by
// those, never high.
std::uint64_t allowedArenaBytes(const ArenaBudgetStart& start, const ArenaBudgetReading& now,
                                std::uint64_t lazilyFreedBytes);

// The stretch each caller writes before it marks it lazily freeable
// (malloc_zone_written): what the kernel cannot take back while the process
// is stopped is one stretch per processor, so all of them together stay within
// a sixteenth of the budget. Huge pages fit that on all but small groups on
// many processors (a 512 MiB group: up to 15 processors); below that the
// stretch halves, down to 16 pages, and the arena faults small pages. A power
// of two between pageBytes * 16 and hugePageBytes.
std::size_t firmStretchBytes(std::uint64_t budgetBytes, std::uint64_t processors, std::size_t pageBytes,
                             std::size_t hugePageBytes);

}  // namespace platform
