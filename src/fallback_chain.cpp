// The run: three ways of freeing memory, tried in a fixed order.
#include "ramsweep.h"

std::int32_t purgeRamByAllocFree() {
    PhysMemoryInfo info{};
    return GetPhysMemoryInfo(&info) == 0 ? 0 : -1;
}

std::int32_t runFallbackChain() {
    const platform::AutoreleaseScope pool;

    // The first way that returns exactly 0 ends the run; none is retried.
    if (purgeRamByZoneAlloc() == 0) {
        return 0;
    }
    if (purgeRamByCoreProfile() == 0) {
        return 0;
    }
    if (purgeRamByAllocFree() == 0) {
        return 0;
    }
    return -1;
}
