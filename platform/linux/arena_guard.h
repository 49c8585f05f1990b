// The arena's guard: a thread that watches the memory limiting the process
// for as long as an arena lives, and has the arena give its pages back when
// another process's allocations would otherwise end in an OOM kill.
//
// A pressure purge holds the machine, or its cgroup, at the edge of the
// safety margin on purpose: that is what makes the kernel drop its caches.
// The margin is the room left for everybody else while it does. A process
// that allocates more than the margin in that moment leaves the kernel
// nothing to reclaim, and the OOM killer takes ramsweep (the preferred
// victim) and, before ramsweep's memory is freed, sometimes a second
// process. The guard steps in half-way into the margin instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace platform {

class ArenaGuard {
public:
    using GiveBack = void (*)(void* arena);

    // Starts watching; giveBack(arena) runs on the guard's thread, as often
    // as the memory is found half-way into its margin (or cannot be read).
    ArenaGuard(GiveBack giveBack, void* arena, std::size_t pageBytes) noexcept;
    // Stops watching and waits for the thread: giveBack never runs after it.
    ~ArenaGuard();
    ArenaGuard(const ArenaGuard&) = delete;
    ArenaGuard& operator=(const ArenaGuard&) = delete;

    // False when the thread could not be started.
    bool watching() const { return thread_.joinable(); }

private:
    void watch();

    GiveBack giveBack_;
    void* arena_;
    std::size_t pageBytes_;
    std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the members above exist
};

}  // namespace platform
