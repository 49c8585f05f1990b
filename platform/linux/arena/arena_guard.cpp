// The guard's thread: reads, the edge, the give-back and the switch to small pages (arena_guard.h).
#include "arena/arena_guard.h"

#include <algorithm>
#include <chrono>

#include "memory/memory_state.h"
#include "platform.h"

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::microseconds;

// Faster than one thread fills memory (bench/results/fill_rates.md), times
// the threads that fill the arena: the guard reads again before they could
// have covered the distance left to the trip point. Other processes filling
// at the same time meet the same bound of the memory's speed.
constexpr std::uint64_t kFastestFillPerThreadBytesPerMicrosecond = 40 * 1024;
constexpr Microseconds kShortestPause{250};
constexpr Microseconds kLongestPause{20'000};
// While the kernel reclaims for many faulting threads, memory it is freeing
// is neither free nor on its lists for a moment, and a reading taken then
// finds the host at the edge it is not at: read often, with many CPUs
// faulting, that gave back pages the kernel was about to supply
// (docs/history.md). An edge is taken for one once the reading right after
// it finds it too; the pages written meanwhile are lazily freeable already.
constexpr int kEdgeReadingsBeforeGiveBack = 2;
// A reading can fail for reasons of this process's own (a descriptor or an
// allocation it could not get at that moment) that say nothing about memory.
// Only readings that keep failing are taken for memory at its edge.
constexpr int kFailedReadingsBeforeGiveBack = 8;

Microseconds pauseBefore(std::uint64_t bytesLeft, std::uint64_t fillers) {
    const std::uint64_t fastestFill = kFastestFillPerThreadBytesPerMicrosecond * std::max<std::uint64_t>(fillers, 1);
    const auto pause = Microseconds(static_cast<Microseconds::rep>(
        std::min<std::uint64_t>(bytesLeft / fastestFill, static_cast<std::uint64_t>(kLongestPause.count()))));
    return std::max(pause, kShortestPause);
}
}  // namespace

ArenaGuard::ArenaGuard(ArenaCare care, void* arena, std::uint64_t fillers) noexcept
    : care_(care), arena_(arena), fillers_(fillers) {
    // Not started: the caller asks watching() and does without the arena.
    (void)thread_.start([this] { watch(); });
}

ArenaGuard::~ArenaGuard() {
    if (!thread_.joinable()) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopRequested_.notify_one();
    thread_.join();
}

void ArenaGuard::watch() {
    // Runs beside the purge's workers, which raise their own priority: the
    // guard must not be the one left waiting for a processor.
    (void)setThreadPriority(1.0);
    int failedReadings = 0;
    int edgeReadings = 0;
    bool smallPages = false;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const memory::MemoryReading reading = care_.readMemory(arena_);
        std::uint64_t bytesLeft = 0;
        if (reading.error == 0) {
            failedReadings = 0;
            bytesLeft = memory::bytesBeforeHalfMargin(reading.state);
            if (!smallPages && memory::hostFreeWithinMargin(reading.state)) {
                care_.useSmallPages(arena_);
                smallPages = true;
            }
        }
        edgeReadings = reading.error == 0 && bytesLeft == 0 ? edgeReadings + 1 : 0;
        // A limit above the groups in sight, seen reclaiming, is no moment of
        // reclaim in progress: its room is unknown, and the first sign counts.
        const bool limitAbove = reading.error == 0 && reading.state.reclaimAboveSeen;
        const bool atTheEdge = reading.error == 0
                                   ? limitAbove || edgeReadings >= kEdgeReadingsBeforeGiveBack
                                   : ++failedReadings >= kFailedReadingsBeforeGiveBack;
        if (atTheEdge) {
            care_.giveBack(arena_);
            failedReadings = 0;
            edgeReadings = 0;
        }
        const Clock::time_point nextReading = Clock::now() + pauseBefore(bytesLeft, fillers_);
        lock.lock();
        stopRequested_.wait_until(lock, nextReading, [this] { return stopping_; });
    }
}

}  // namespace platform
