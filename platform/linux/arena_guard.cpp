#include "arena_guard.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "memory_state.h"
#include "platform.h"

namespace platform {

namespace {
using Microseconds = std::chrono::microseconds;

// Faster than any process fills memory here (two threads touching huge pages
// reach about 15 GB/s): the guard looks again before anyone could have
// covered the distance left to the trip point.
constexpr std::uint64_t kFastestFillBytesPerMicrosecond = 32 * 1024;
constexpr Microseconds kShortestPause{250};  // a reading costs about 150 us
constexpr Microseconds kLongestPause{20'000};

Microseconds pauseBefore(std::uint64_t bytesLeft) {
    const auto pause = Microseconds(static_cast<Microseconds::rep>(std::min<std::uint64_t>(
        bytesLeft / kFastestFillBytesPerMicrosecond, static_cast<std::uint64_t>(kLongestPause.count()))));
    return std::max(pause, kShortestPause);
}
}  // namespace

ArenaGuard::ArenaGuard(GiveBack giveBack, void* arena, std::size_t pageBytes) noexcept
    : giveBack_(giveBack), arena_(arena), pageBytes_(pageBytes) {
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        // Not watching: the caller asks watching() and does without the arena.
    }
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
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const memory::MemoryReading reading = memory::readMemoryState(memory::MemoryRoots{}, pageBytes_);
        const std::uint64_t bytesLeft = reading.error == 0 ? memory::bytesBeforeHalfMargin(reading.state) : 0;
        if (bytesLeft == 0) {
            giveBack_(arena_);  // unreadable counts as empty: memory may be why the
                                // reading failed
        }
        lock.lock();
        stopRequested_.wait_for(lock, pauseBefore(bytesLeft), [this] { return stopping_; });
    }
}

}  // namespace platform
