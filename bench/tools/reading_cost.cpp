// What one memory reading costs: through the watch the arena keeps (the
// guard's and every block check's way) against a whole reading that
// discovers the layout again (the snapshot's way, and every reading's way
// before the watch). One CSV line per way:
//   way,readings,us_per_reading,readings_per_second
//
//   reading_cost [READINGS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "memory/memory_state.h"
#include "memory/state_reading.h"
#include "memory/memory_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Read>
bool timeWay(const char* way, long readings, Read read) {
    const auto start = Clock::now();
    for (long i = 0; i < readings; ++i) {
        if (read().error != 0) {
            std::fprintf(stderr, "%s: a reading failed\n", way);
            return false;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s,%ld,%.2f,%.0f\n", way, readings, seconds * 1e6 / static_cast<double>(readings),
                static_cast<double>(readings) / seconds);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const long readings = argc > 1 ? std::atol(argv[1]) : 2000;
    const auto pageBytes = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const platform::memory::MemoryRoots roots;
    const auto opening = platform::memory::MemoryWatch::open(roots, pageBytes);
    if (opening.error != 0) {
        std::fprintf(stderr, "no watch: error %d\n", opening.error);
        return 1;
    }
    std::printf("way,readings,us_per_reading,readings_per_second\n");
    const bool ok = timeWay("watch", readings, [&] { return opening.watch->read(); }) &&
                    timeWay("whole", readings, [&] { return platform::memory::readMemoryState(roots, pageBytes); });
    return ok ? 0 : 1;
}
