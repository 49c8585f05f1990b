// The arena's guard: a thread that, for as long as an arena lives, watches
// the memory limiting the process, so that no other process's allocation ends
// in an OOM kill.
//
// A pressure purge holds the machine, or its cgroup, at the edge of the
// safety margin on purpose: that is what makes the kernel drop its caches.
// Two nets keep it from costing anybody else their life:
//   - each stretch a worker has written becomes lazily freeable (MADV_FREE)
//     right behind it, marked by the worker itself (malloc_zone_written):
//     still charged, so it still pushes the caches out, but the kernel
//     reclaims it by itself instead of OOM-killing anybody. That net holds
//     while the process is stopped or starved, and does not wait for this
//     thread: only the stretch each worker is writing is not in it yet.
//   - when memory is found half-way into its margin all the same (twice in a
//     row), this thread gives every page of the arena back at once.
// And one bound on how long the purge's own faults may take: once the host's
// free memory is within its margin, the rest of the arena is faulted in small
// pages (memory_state.h's hostFreeWithinMargin says why).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "memory/memory_state.h"
#include "threads/sized_thread.h"

namespace platform {

struct ArenaCare {
    // Every page of the arena back to the kernel now: the emergency.
    void (*giveBack)(void* arena);
    // One reading of the memory that limits the process (memory_state.h),
    // through the arena's watch (memory_watch.h).
    memory::MemoryReading (*readMemory)(void* arena);
    // The pages not yet touched come as small pages from now on.
    void (*useSmallPages)(void* arena);
};

class ArenaGuard {
public:
    // Starts watching; every action runs on the guard's thread: giveBack as
    // often as memory is found half-way into its margin in two readings in a
    // row (or readings keep
    // failing), useSmallPages once, at the first reading that finds the
    // host's free memory within its margin. fillers: the threads that may
    // fill the arena at once, which sets how soon the guard reads again.
    ArenaGuard(ArenaCare care, void* arena, std::uint64_t fillers) noexcept;
    // Stops watching and waits for the thread: neither action runs after it.
    ~ArenaGuard();
    ArenaGuard(const ArenaGuard&) = delete;
    ArenaGuard& operator=(const ArenaGuard&) = delete;

    // False when the thread could not be started.
    bool watching() const { return thread_.joinable(); }

private:
    void watch();

    ArenaCare care_;
    void* arena_;
    std::uint64_t fillers_;
    std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    SizedThread thread_;  // last: started once the members above exist
};

}  // namespace platform
