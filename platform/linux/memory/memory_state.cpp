// The memory reading's rules: what is safe to take, the margins, the drift and the page counts (memory_state.h).
#include "memory/memory_state.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <limits>

#include "memory/text_fields.h"

namespace platform::memory {

namespace {
constexpr std::uint64_t kDriftFloorBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kDriftFraction = 256;
constexpr std::uint64_t kHostDriftPerProcessorBytes = std::uint64_t{2} << 20;
constexpr std::uint64_t kGroupDriftPerProcessorBytes = 64 * 4096;

std::uint64_t saturatingSubtract(std::uint64_t a, std::uint64_t b) {
    return a - std::min(a, b);
}

// The sum, or UINT64_MAX where it does not fit: a count's inputs are each
// bounded (below 2^62, or below MemTotal), their sums are not.
std::uint64_t saturatingSum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t sum = 0;
    for (const std::uint64_t term : terms) {
        sum = text::checkedAdd(sum, term).value_or(UINT64_MAX);
    }
    return sum;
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
                    saturatingSum({hostFreeBytes(state), cleanInactiveFileBytes(host.inactiveFileBytes, host.dirtyBytes,
                                                                                host.writebackBytes)}));
}

// What anyone may still take before the host is within (its safety margin /
// marginDivisor) of its limit; unbounded where its counts do not apply.
std::uint64_t hostBytesAboveMarginShare(const MemoryState& state, std::uint64_t marginDivisor) {
    return state.hostCountsApply
               ? saturatingSubtract(hostTakeableBytes(state), safetyMarginBytes(state.host.totalBytes) / marginDivisor)
               : UINT64_MAX;
}

// The same for the limiting cgroup; unbounded where there is none.
std::uint64_t cgroupBytesAboveMarginShare(const MemoryState& state, std::uint64_t marginDivisor) {
    return state.cgroup ? saturatingSubtract(takeableCgroupBytes(*state.cgroup),
                                             safetyMarginBytes(state.cgroup->limitBytes) / marginDivisor)
                        : UINT64_MAX;
}

// What anyone may still take before the host, or the limiting cgroup where it
// is nearer, is within (its safety margin / marginDivisor) of its limit.
std::uint64_t bytesAboveMarginShare(const MemoryState& state, std::uint64_t marginDivisor) {
    if (state.reclaimAboveSeen) {
        return 0;
    }
    return std::min(hostBytesAboveMarginShare(state, marginDivisor), cgroupBytesAboveMarginShare(state, marginDivisor));
}
}  // namespace

bool groupCountsLag(const LimitingCgroup& group, std::uint32_t onlineProcessors) {
    const CgroupMemoryStat& stat = group.stat;
    const std::uint64_t listedBytes = stat.activeAnonBytes + stat.inactiveAnonBytes + stat.activeFileBytes +
                                      stat.inactiveFileBytes + stat.unevictableBytes;
    const std::uint64_t batchesBytes =
        std::max(kDriftFloorBytes, std::uint64_t{onlineProcessors} * kGroupDriftPerProcessorBytes);
    return listedBytes > group.usageBytes + batchesBytes;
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
    // The host's counts lag as much with a group as without, wherever they
    // are the tighter bound. A group's lag less: each CPU folds its changes
    // into the group's counters only every 64 pages (the memory controller's
    // batch), 16 MiB at 64 CPUs, 64 MiB at 256.
    const bool hostBinds =
        state.hostCountsApply && hostBytesAboveMarginShare(state, 1) <= cgroupBytesAboveMarginShare(state, 1);
    const std::uint64_t perProcessorBytes = hostBinds ? kHostDriftPerProcessorBytes
                                            : state.cgroup ? kGroupDriftPerProcessorBytes
                                                           : 0;
    const std::uint64_t processorsBytes = std::uint64_t{state.onlineProcessors} * perProcessorBytes;
    return std::max({safeArenaBytes(state) / kDriftFraction, kDriftFloorBytes, processorsBytes});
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
    // parser), but nothing bounds their sums: five LRU lists below 2^62 each
    // pass 2^64, and so may four meminfo lines of a MemTotal past 2^62.
    if (state.cgroup) {
        const LimitingCgroup& cgroup = *state.cgroup;
        const CgroupMemoryStat& stat = cgroup.stat;
        const std::uint64_t headroomBytes = saturatingSubtract(cgroup.limitBytes, cgroup.usageBytes);
        freeBytes = std::min(freeBytes, saturatingSubtract(headroomBytes, safetyMarginBytes(cgroup.limitBytes)));
        inactiveBytes = saturatingSum(
            {reclaimableFileBytes(cgroup), std::min({stat.inactiveAnonBytes, host.swapFreeBytes,
                                                     cgroup.swapRoomBytes.value_or(host.swapFreeBytes)})});
        activeBytes = saturatingSum({stat.activeAnonBytes, stat.activeFileBytes});
        const std::uint64_t lruBytes =
            saturatingSum({stat.activeAnonBytes, stat.inactiveAnonBytes, stat.activeFileBytes, stat.inactiveFileBytes,
                           stat.unevictableBytes});
        wiredBytes = saturatingSum({stat.unevictableBytes, saturatingSubtract(cgroup.usageBytes, lruBytes)});
    } else {
        inactiveBytes =
            saturatingSum({cleanInactiveFileBytes(host.inactiveFileBytes, host.dirtyBytes, host.writebackBytes),
                           std::min(host.inactiveAnonBytes, host.swapFreeBytes)});
        activeBytes = saturatingSum({host.activeAnonBytes, host.activeFileBytes});
        wiredBytes = saturatingSum(
            {host.unevictableBytes, host.slabUnreclaimableBytes, host.kernelStackBytes, host.pageTablesBytes});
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
