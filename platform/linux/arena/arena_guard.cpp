#include "arena/arena_guard.h"

#include <algorithm>
#include <chrono>

#include "memory/memory_state.h"
#include "platform.h"

namespace platform {

namespace {
using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::microseconds;

// Faster than any process fills memory here (two threads touching huge pages
// reach about 15 GB/s): the guard looks again before anyone could have
// covered the distance left to the trip point.
constexpr std::uint64_t kFastestFillBytesPerMicrosecond = 32 * 1024;
constexpr Microseconds kShortestPause{250};
constexpr Microseconds kLongestPause{20'000};
// How long touched pages may stay firmly held: what a stopped or starved
// purge holds beyond the kernel's reach is what it touched in this time.
constexpr Microseconds kReclaimablePeriod{1000};
// A reading can fail for reasons of this process's own (a descriptor or an
// allocation it could not get at that moment) that say nothing about memory.
// Only readings that keep failing are taken for memory at its edge.
constexpr int kFailedReadingsBeforeGiveBack = 8;

Microseconds pauseBefore(std::uint64_t bytesLeft) {
    const auto pause = Microseconds(static_cast<Microseconds::rep>(std::min<std::uint64_t>(
        bytesLeft / kFastestFillBytesPerMicrosecond, static_cast<std::uint64_t>(kLongestPause.count()))));
    return std::max(pause, kShortestPause);
}
}  // namespace

ArenaGuard::ArenaGuard(ArenaCare care, void* arena, std::size_t pageBytes) noexcept
    : care_(care), arena_(arena), pageBytes_(pageBytes) {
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
    bool smallPages = false;
    Clock::time_point nextReading = Clock::now();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        care_.letKernelReclaim(arena_);
        if (Clock::now() >= nextReading) {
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
            const bool atTheEdge = reading.error == 0 ? bytesLeft == 0 : ++failedReadings >= kFailedReadingsBeforeGiveBack;
            if (atTheEdge) {
                care_.giveBack(arena_);
                failedReadings = 0;
            }
            nextReading = Clock::now() + pauseBefore(bytesLeft);
        }
        lock.lock();
        const Clock::time_point wakeAt = std::min(nextReading, Clock::now() + kReclaimablePeriod);
        stopRequested_.wait_until(lock, wakeAt, [this] { return stopping_; });
    }
}

}  // namespace platform
