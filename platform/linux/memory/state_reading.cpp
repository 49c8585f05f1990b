// readMemoryState: a watch opened and read once, so that a single reading and
// the watched ones can never count differently.
#include "memory/state_reading.h"

#include "memory/memory_watch.h"

namespace platform::memory {

MemoryReading readMemoryState(const MemoryRoots& roots, std::uint64_t pageSizeBytes) {
    const WatchOpening opening = MemoryWatch::open(roots, pageSizeBytes);
    if (opening.error != 0) {
        return MemoryReading{opening.error, {}};
    }
    return opening.watch->read();
}

}  // namespace platform::memory
