// The watch's look for a limit above the groups in sight reclaiming: v2's
// stall in the top group's memory.pressure, v1's own cache falling, where
// the host has room and every limit in sight is far (memory_watch.h).
#include "memory/memory_watch_layout.h"

#include "memory/text_fields.h"

namespace platform::memory {

namespace {
// Within this many safety margins of its limit, a group in sight reclaims
// for that limit: the pressure purge fills it to one margin of it, and the
// usage a look reads lags the reclaim that stalled a moment before.
constexpr std::uint64_t kNearLimitMargins = 4;

// A fall of the group's file cache between two looks that counts as reclaim:
// a hidden parent's reclaim takes a few MiB in a look period while workers
// fault, and a page or two comes and goes with any file's use.
constexpr std::uint64_t kCacheFallSignBytes = 1u << 20;

bool nearTheLimitInSight(const MemoryState& state) {
    // A limit above the mount is no limit in sight: its room is unknown.
    if (!state.cgroup || state.cgroup->limitSource == CgroupLimitSource::hierarchicalLimit) {
        return false;
    }
    const LimitingCgroup& group = *state.cgroup;
    const std::uint64_t roomBytes = group.limitBytes > group.usageBytes ? group.limitBytes - group.usageBytes : 0;
    return roomBytes < kNearLimitMargins * safetyMarginBytes(group.limitBytes);
}
}  // namespace

void MemoryWatch::watchReclaimAbove(const Layout& layout, const MemoryState& state) const {
    watchStallAbove(layout, state);
    watchCacheFallAbove(layout, state);
}

// v1 shows no stall of a group's own: its counters only. Below a hidden
// parent that may bind, the group's file cache falling is reclaim, and where
// the host has room and the group is far from every limit in sight, it is no
// limit's in sight.
void MemoryWatch::watchCacheFallAbove(const Layout& layout, const MemoryState& state) const {
    if (!layout.watchCacheFall) {
        return;  // no limit anywhere up: nothing hidden binds
    }
    const FileText text = layout.ownStat.read();
    const auto counters = text.error == 0 ? parseCgroupMemoryStat(text.text, CgroupVersion::v1) : std::nullopt;
    if (!counters) {
        return;  // the next look at the limits finds the file changed and reads the layout again
    }
    const std::uint64_t cacheBytes = counters->activeFileBytes + counters->inactiveFileBytes;
    const std::uint64_t lastBytes = layout.lastOwnCacheBytes.exchange(cacheBytes);
    if (lastBytes == kNoStallYet || cacheBytes + kCacheFallSignBytes > lastBytes) {
        return;
    }
    if (!hostFreeWithinMargin(state) && !nearTheLimitInSight(state)) {
        reclaimAboveSeen_.store(true, std::memory_order_relaxed);
    }
}

void MemoryWatch::watchStallAbove(const Layout& layout, const MemoryState& state) const {
    if (layout.pressure.path.empty()) {
        return;
    }
    const FileText text = layout.pressure.read();
    const auto stallMicroseconds = text.error == 0 ? parseSomeStallMicroseconds(text.text) : std::nullopt;
    if (!stallMicroseconds) {
        return;  // no pressure stall information here: nothing to watch
    }
    const std::uint64_t lastMicroseconds = layout.lastStallMicroseconds.exchange(*stallMicroseconds);
    if (lastMicroseconds == kNoStallYet || *stallMicroseconds < lastMicroseconds) {
        return;
    }
    // Reclaim for the host's own low memory stalls too, and so does the
    // limit in sight's own near it; only where the host's free memory is
    // above its margin and the group in sight far from its limit is the stall
    // no limit's in sight.
    if (*stallMicroseconds - lastMicroseconds >= static_cast<std::uint64_t>(kReclaimAboveStall.count()) &&
        !hostFreeWithinMargin(state) && !nearTheLimitInSight(state)) {
        reclaimAboveSeen_.store(true, std::memory_order_relaxed);
    }
}

}  // namespace platform::memory
