// readMemoryState: a watch opened and read once, so that a single reading and
// the watched ones can never count differently; readCurrentMemoryState: the
// same watch read again while a group's counters lag its usage.
#include "memory/state_reading.h"

#include <chrono>
#include <thread>

#include "memory/memory_watch.h"

namespace platform::memory {

namespace {
constexpr std::chrono::milliseconds kCurrentCountsWait{2500};
constexpr std::chrono::milliseconds kCurrentCountsPause{20};
}  // namespace

MemoryReading readMemoryState(const MemoryRoots& roots, std::uint64_t pageSizeBytes) {
    const WatchOpening opening = MemoryWatch::open(roots, pageSizeBytes);
    if (opening.error != 0) {
        return MemoryReading{opening.error, {}};
    }
    return opening.watch->read();
}

MemoryReading readCurrentMemoryState(const MemoryRoots& roots, std::uint64_t pageSizeBytes) {
    const WatchOpening opening = MemoryWatch::open(roots, pageSizeBytes);
    if (opening.error != 0) {
        return MemoryReading{opening.error, {}};
    }
    const auto waitEnds = std::chrono::steady_clock::now() + kCurrentCountsWait;
    for (;;) {
        MemoryReading reading = opening.watch->read();
        if (reading.error != 0 || !reading.state.cgroup ||
            !groupCountsLag(*reading.state.cgroup, reading.state.onlineProcessors)) {
            return reading;
        }
        if (std::chrono::steady_clock::now() >= waitEnds) {
            reading.countsStale = true;
            return reading;
        }
        std::this_thread::sleep_for(kCurrentCountsPause);
    }
}

}  // namespace platform::memory
