#include "memory/memory_state.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "memory/memory_watch.h"
#include "memory/text_fields.h"

namespace platform::memory {

namespace {
constexpr std::uint64_t kDriftFloorBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kDriftFraction = 256;
constexpr std::uint64_t kHostDriftPerProcessorBytes = std::uint64_t{2} << 20;

std::uint64_t saturatingSubtract(std::uint64_t a, std::uint64_t b) {
    return a - std::min(a, b);
}

std::uint32_t toPages(std::uint64_t bytes, std::uint64_t pageSizeBytes) {
    if (pageSizeBytes == 0) {
        return 0;
    }
    const std::uint64_t pages = bytes / pageSizeBytes;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t hostFreeBytes(const MemoryState& state) {
    if (!state.hostCountsApply) {
        return UINT64_MAX;
    }
    return saturatingSubtract(state.host.freeBytes, state.lowWatermarkBytes);
}

// What the host can give without anybody being OOM-killed: the larger of the
// kernel's MemAvailable and the memory the demand counts, free memory above
// the low watermarks plus clean inactive file pages. MemAvailable takes
// totalreserve_pages (every zone's high watermark and lowmem_reserve) off the
// free pages and the low watermarks once more off the page cache: where the
// watermarks are large beside the cache (the kernel raises min_free_kbytes
// for transparent huge pages, to about 44/55/66 MiB min/low/high on a 2 GiB
// host), it falls far below free + inactive, the counts clamped to it ask for
// only part of the inactive share, or slip into a lower band. Yet the page
// allocator takes free pages down to the low watermark before it so much as
// wakes kswapd, and down to min before it reclaims directly; clean inactive
// file pages are what reclaim drops first. The host's low watermark is to a
// host-wide run what the limit is to a cgroup's (headroom plus clean inactive
// file, takeableCgroupBytes).
std::uint64_t hostTakeableBytes(const MemoryState& state) {
    const HostMeminfo& host = state.host;
    return std::max(host.availableBytes,
                    hostFreeBytes(state) +
                        cleanInactiveFileBytes(host.inactiveFileBytes, host.dirtyBytes, host.writebackBytes));
}

// What anyone may still take before the host, or the limiting cgroup where it
// is nearer, is within (its safety margin / marginDivisor) of its limit.
std::uint64_t bytesAboveMarginShare(const MemoryState& state, std::uint64_t marginDivisor) {
    if (state.reclaimAboveSeen) {
        return 0;
    }
    const std::uint64_t hostBytes =
        state.hostCountsApply
            ? saturatingSubtract(hostTakeableBytes(state), safetyMarginBytes(state.host.totalBytes) / marginDivisor)
            : UINT64_MAX;
    if (!state.cgroup) {
        return hostBytes;
    }
    const std::uint64_t cgroupBytes = saturatingSubtract(takeableCgroupBytes(*state.cgroup),
                                                         safetyMarginBytes(state.cgroup->limitBytes) / marginDivisor);
    return std::min(hostBytes, cgroupBytes);
}
}  // namespace

MemoryReading readMemoryState(const MemoryRoots& roots, std::uint64_t pageSizeBytes) {
    const WatchOpening opening = MemoryWatch::open(roots, pageSizeBytes);
    if (opening.error != 0) {
        return MemoryReading{opening.error, {}};
    }
    return opening.watch->read();
}

std::uint64_t safeArenaBytes(const MemoryState& state) {
    return bytesAboveMarginShare(state, 1);
}

std::uint64_t bytesBeforeHalfMargin(const MemoryState& state) {
    return bytesAboveMarginShare(state, 2);
}

bool hostFreeWithinMargin(const MemoryState& state) {
    // hostFreeBytes is unbounded under a container's meminfo: never within the margin.
    return hostFreeBytes(state) < safetyMarginBytes(state.host.totalBytes);
}

std::uint64_t readingDriftBytes(const MemoryState& state) {
    // A group's own usage and memory.stat lag far less; nothing measured them
    // lagging by more than the floor.
    const std::uint64_t perProcessorBytes =
        state.cgroup ? 0 : std::uint64_t{state.onlineProcessors} * kHostDriftPerProcessorBytes;
    return std::max({safeArenaBytes(state) / kDriftFraction, kDriftFloorBytes, perProcessorBytes});
}

std::uint64_t blockBytesWithin(std::uint64_t memoryBytes, std::uint64_t touchCostEighths) {
    // memoryBytes * 8 / cost, rounded down, without the product's overflow.
    return memoryBytes / touchCostEighths * kPlainTouchCostEighths +
           memoryBytes % touchCostEighths * kPlainTouchCostEighths / touchCostEighths;
}

std::optional<std::uint64_t> memoryCostOf(std::uint64_t blockBytes, std::uint64_t touchCostEighths) {
    const auto scaled = text::checkedMultiply(blockBytes, touchCostEighths);
    if (!scaled) {
        return std::nullopt;
    }
    return (*scaled + kPlainTouchCostEighths - 1) / kPlainTouchCostEighths;
}

PageCounts computePageCounts(const MemoryState& state, std::uint64_t pageSizeBytes, std::uint64_t touchCostEighths) {
    const HostMeminfo& host = state.host;
    std::uint64_t freeBytes = hostFreeBytes(state);
    std::uint64_t inactiveBytes = 0;
    std::uint64_t activeBytes = 0;
    std::uint64_t wiredBytes = 0;

    // Every input is below 2^62 (cgroup parsers) or below MemTotal (meminfo
    // parser), so none of the sums below can overflow.
    if (state.cgroup) {
        const LimitingCgroup& cgroup = *state.cgroup;
        const CgroupMemoryStat& stat = cgroup.stat;
        const std::uint64_t headroomBytes = saturatingSubtract(cgroup.limitBytes, cgroup.usageBytes);
        freeBytes = std::min(freeBytes, saturatingSubtract(headroomBytes, safetyMarginBytes(cgroup.limitBytes)));
        inactiveBytes =
            reclaimableFileBytes(cgroup) +
            std::min({stat.inactiveAnonBytes, host.swapFreeBytes, cgroup.swapRoomBytes.value_or(host.swapFreeBytes)});
        activeBytes = stat.activeAnonBytes + stat.activeFileBytes;
        const std::uint64_t lruBytes = stat.activeAnonBytes + stat.inactiveAnonBytes + stat.activeFileBytes +
                                       stat.inactiveFileBytes + stat.unevictableBytes;
        wiredBytes = stat.unevictableBytes + saturatingSubtract(cgroup.usageBytes, lruBytes);
    } else {
        inactiveBytes = cleanInactiveFileBytes(host.inactiveFileBytes, host.dirtyBytes, host.writebackBytes) +
                        std::min(host.inactiveAnonBytes, host.swapFreeBytes);
        activeBytes = host.activeAnonBytes + host.activeFileBytes;
        wiredBytes = host.unevictableBytes + host.slabUnreclaimableBytes + host.kernelStackBytes + host.pageTablesBytes;
    }

    // The largest demand is free + inactive: it must be one the arena will meet.
    const std::uint64_t budgetBytes = blockBytesWithin(
        saturatingSubtract(safeArenaBytes(state), readingDriftBytes(state)), touchCostEighths);
    if (freeBytes > budgetBytes) {
        freeBytes = budgetBytes;
    }
    inactiveBytes = std::min(inactiveBytes, budgetBytes - freeBytes);

    return PageCounts{toPages(freeBytes, pageSizeBytes), toPages(activeBytes, pageSizeBytes),
                      toPages(inactiveBytes, pageSizeBytes), toPages(wiredBytes, pageSizeBytes)};
}

}  // namespace platform::memory
