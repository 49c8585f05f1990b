// The memory snapshot and the purge methods of ramsweep.
#pragma once

#include <cstdint>

#include "platform.h"

// A snapshot of physical memory, in bytes. The caller zeroes it before every
// GetPhysMemoryInfo call: a failed snapshot leaves it exactly as it was.
struct PhysMemoryInfo {
    std::uint64_t freeBytes;
    std::uint64_t inactiveBytes;
    std::uint64_t activeBytes;
    std::uint64_t wiredBytes;
};

// 0 when all four fields were written, -1 otherwise (the cause is logged).
std::int32_t GetPhysMemoryInfo(PhysMemoryInfo* info);

// What one pressure worker carries: its own copy, read only.
struct ZoneAllocTask {
    platform::malloc_zone_t* zone;  // shared by all workers, never released by one
    std::uint64_t pageCount;        // pages of pageSize bytes to take and touch
    std::uint16_t pageSize;         // always 4096
};

// Which rule sets the pressure purge's demand, by inactive bytes I against free
// bytes F. Declared in the order of the rules; ramsweep-plan names them.
enum class DemandBand {
    inactiveAtMostFree,           // I <= F:       F
    inactiveAtMostTwiceFree,      // F < I <= 2F:  F + I/4
    inactiveUnderFourTimesFree,   // 2F < I < 4F:  F + I/2
    inactiveFourTimesFreeOrMore,  // I >= 4F:      F + I
};
DemandBand zoneAllocDemandBand(std::uint64_t freeBytes, std::uint64_t inactiveBytes);

// The byte count the pressure purge demands for the given free and inactive bytes.
std::uint64_t zoneAllocDemandBytes(std::uint64_t freeBytes, std::uint64_t inactiveBytes);

// The pressure workers for a processor count (one each, at least one), and the
// pages of 4096 bytes each of them takes: an equal share of the demand.
std::uint64_t zoneAllocWorkerCount(std::uint64_t processors);
std::uint64_t zoneAllocPagesPerWorker(std::uint64_t demandBytes, std::uint64_t workerCount);

// The body of one pressure worker: takes its block and writes one byte per page.
void fillZonePages(ZoneAllocTask task);

// Each returns 0 on success. All but purgeRamBySyscall return only 0 or -1.
std::int32_t purgeRamByZoneAlloc();
std::int32_t purgeRamByCoreProfile();
std::int32_t purgeRamBySyscall();
std::int32_t purgeRamByAllocFree();

// The whole run: the three ways in order, inside one autorelease scope.
// main returns exactly this.
std::int32_t runFallbackChain();
