// purgeRamByZoneAlloc: frees memory by demanding it.
//
// The kernel gives a page to the arena only after it has taken one from
// somewhere: free memory first, then the page cache. One worker per processor
// takes an equal share and touches every page, so the kernel must supply them
// all; destroying the arena then hands everything back at once.
#include <algorithm>

#include "ramsweep.h"

using namespace platform;

namespace {
constexpr std::uint16_t kPageSize = 4096;
constexpr unsigned kPageShift = 12;
}  // namespace

DemandBand zoneAllocDemandBand(std::uint64_t freeBytes, std::uint64_t inactiveBytes) {
    const std::uint64_t f = freeBytes;
    const std::uint64_t i = inactiveBytes;
    // The more inactive memory outweighs free memory, the more of it is demanded.
    if (i <= f) {
        return DemandBand::inactiveAtMostFree;
    }
    if (i <= 2 * f) {
        return DemandBand::inactiveAtMostTwiceFree;
    }
    if (i < 4 * f) {
        return DemandBand::inactiveUnderFourTimesFree;
    }
    return DemandBand::inactiveFourTimesFreeOrMore;
}

std::uint64_t zoneAllocDemandBytes(std::uint64_t freeBytes, std::uint64_t inactiveBytes) {
    const std::uint64_t f = freeBytes;
    const std::uint64_t i = inactiveBytes;
    switch (zoneAllocDemandBand(f, i)) {
        case DemandBand::inactiveAtMostFree:
            return f;
        case DemandBand::inactiveAtMostTwiceFree:
            return f + (i >> 2);
        case DemandBand::inactiveUnderFourTimesFree:
            return f + (i >> 1);
        case DemandBand::inactiveFourTimesFreeOrMore:
            break;
    }
    return f + i;
}

std::uint64_t zoneAllocWorkerCount(std::uint64_t processors) {
    // A count of 0 cannot come from the kernel, but must never divide.
    return std::max<std::uint64_t>(processors, 1);
}

std::uint64_t zoneAllocPagesPerWorker(std::uint64_t demandBytes, std::uint64_t workerCount) {
    return (demandBytes / workerCount) >> kPageShift;
}

void fillZonePages(ZoneAllocTask task) {
    setThreadPriority(1.0);

    auto* block = static_cast<unsigned char*>(malloc_zone_calloc(task.zone, task.pageCount, task.pageSize));
    if (block == nullptr || task.pageCount == 0) {
        return;
    }
    // One byte per page is enough to make the kernel supply the whole page.
    // The pages go in stretches: each one the worker has finished is handed to
    // the kernel's reclaim right behind it, by the worker itself, so that what
    // stays firmly held never outgrows one stretch per worker, however late
    // any other thread runs.
    const std::uint64_t stretchPages = std::max<std::uint64_t>(malloc_zone_stretch_bytes(task.zone) / task.pageSize, 1);
    for (std::uint64_t first = 0; first < task.pageCount; first += stretchPages) {
        const std::uint64_t end = first + std::min(stretchPages, task.pageCount - first);  // no overflow near 2^64
        for (std::uint64_t i = first; i < end; ++i) {
            block[i * task.pageSize] = static_cast<unsigned char>(i);
        }
        malloc_zone_written(task.zone, block, end * task.pageSize);
    }
}

std::int32_t purgeRamByZoneAlloc() {
    PhysMemoryInfo info{};
    if (GetPhysMemoryInfo(&info) != 0) {
        return -1;
    }

    const std::uint64_t demandBytes = zoneAllocDemandBytes(info.freeBytes, info.inactiveBytes);
    if (demandBytes == 0) {
        return 0;
    }

    const std::uint64_t workerCount = zoneAllocWorkerCount(processorCount());

    ZoneHandle zone(malloc_create_zone(demandBytes, 0));
    if (!zone) {
        return -1;
    }

    QueueHandle queue(newOperationQueue());

    const ZoneAllocTask task{zone.get(), zoneAllocPagesPerWorker(demandBytes, workerCount), kPageSize};
    for (std::uint64_t n = 0; n < workerCount; ++n) {
        addOperationWithBlock(queue.get(), [task] { fillZonePages(task); });
    }

    // Fixed teardown order: no worker may outlive the arena, and the queue
    // outlives the arena by one step.
    waitUntilAllOperationsAreFinished(queue.get());
    zone.reset();
    queue.reset();
    return 0;
}
