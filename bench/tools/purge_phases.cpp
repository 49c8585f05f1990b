// Contestant P: ramsweep's pressure purge step by step, through the same
// platform calls and the same worker body, with a stopwatch around each step.
// The binary cannot report how long the arena's release takes; this can.
//
//   purge_phases
// Prints "demand_bytes=N create_s=S fill_s=S release_s=S" on standard output.
#include <chrono>
#include <cstdio>

#include "purge_demand.h"
#include "ramsweep.h"

using namespace platform;

namespace {
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main() {
    const auto demandBytes = bench::currentDemandBytes();
    if (!demandBytes) {
        return 1;
    }
    const std::uint64_t workerCount = zoneAllocWorkerCount(processorCount());

    auto start = std::chrono::steady_clock::now();
    ZoneHandle zone(malloc_create_zone(*demandBytes, 0));
    if (!zone) {
        std::fprintf(stderr, "purge_phases: malloc_create_zone failed\n");
        return 1;
    }
    const double createSeconds = secondsSince(start);

    start = std::chrono::steady_clock::now();
    QueueHandle queue(newOperationQueue());
    const ZoneAllocTask task{zone.get(), zoneAllocPagesPerWorker(*demandBytes, workerCount), 4096};
    for (std::uint64_t n = 0; n < workerCount; ++n) {
        addOperationWithBlock(queue.get(), [task] { fillZonePages(task); });
    }
    waitUntilAllOperationsAreFinished(queue.get());
    const double fillSeconds = secondsSince(start);

    start = std::chrono::steady_clock::now();
    zone.reset();
    const double releaseSeconds = secondsSince(start);
    queue.reset();

    std::printf("demand_bytes=%llu create_s=%.6f fill_s=%.6f release_s=%.6f\n",
                static_cast<unsigned long long>(*demandBytes), createSeconds, fillSeconds,
                releaseSeconds);
    return 0;
}
