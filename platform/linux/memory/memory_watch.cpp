#include "memory/memory_watch.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>

#include "memory/cgroup_discovery.h"
#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform::memory {

namespace {
io::UniqueFd openForReading(const std::string& path) {
    return io::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

struct HostView {
    int error = 0;
    HostMeminfo meminfo;
    std::uint64_t lowWatermarkBytes = 0;
    bool kernels = true;  // meminfo is the kernel's own
    std::uint32_t onlineProcessors = 0;
};

HostView readHostView(const MemoryRoots& roots, std::uint64_t pageSizeBytes) {
    HostView view;
    const FileText meminfoText = readFileText(joinPath(roots.procRoot, "proc/meminfo"));
    if (meminfoText.error != 0) {
        view.error = meminfoText.error;
        return view;
    }
    const auto meminfo = parseMeminfoFields(meminfoText.text);
    const FileText zoneinfoText = readFileText(joinPath(roots.procRoot, "proc/zoneinfo"));
    if (meminfo && zoneinfoText.error != 0) {
        view.error = zoneinfoText.error;
        return view;
    }
    const auto lowPages = parseZoneLowWatermarkPages(zoneinfoText.text);
    const auto lowBytes = lowPages ? text::checkedMultiply(*lowPages, pageSizeBytes) : std::nullopt;
    const auto managedPages = parseZoneManagedPages(zoneinfoText.text);
    const auto managedBytes = managedPages ? text::checkedMultiply(*managedPages, pageSizeBytes) : std::nullopt;
    if (!meminfo || !lowBytes || meminfo->totalBytes == 0) {
        view.error = EINVAL;
        return view;
    }
    view.meminfo = *meminfo;
    const std::uint64_t reserveBytes = lowBytes.value_or(0);
    view.kernels = meminfoIsTheKernels(*meminfo, managedBytes);
    // A reserve above all the zones manage is zoneinfo's own nonsense; above
    // the kernel's own MemTotal, one of the two is.
    const std::uint64_t reserveCeilingBytes = managedBytes ? *managedBytes : meminfo->totalBytes;
    if (reserveBytes > reserveCeilingBytes ||
        (view.kernels && (reserveBytes > meminfo->totalBytes || !meminfoIsSelfConsistent(*meminfo)))) {
        view.error = EINVAL;
        return view;
    }
    // The host's reserve is the kernel's business where meminfo is its own;
    // set against a container's view it would take the host's whole reserve
    // off the container's free memory.
    view.lowWatermarkBytes = view.kernels ? reserveBytes : 0;
    view.onlineProcessors = parseZoneProcessorCount(zoneinfoText.text);
    return view;
}

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::uint64_t kNoStallYet = UINT64_MAX;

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

bool meminfoIsTheKernels(const HostMeminfo& meminfo, std::optional<std::uint64_t> managedBytes) {
    return !managedBytes || meminfo.totalBytes >= *managedBytes - *managedBytes / 8;
}

FileText MemoryWatch::KeptFile::read() const {
    return fd ? preadFileText(fd.get()) : readFileText(path);
}

// One discovery and the files it reads again: replaced whole when the world
// changes, never changed in place, so that readings on other threads may go
// on through the one they hold.
struct MemoryWatch::Layout {
    std::uint64_t changesBefore = 0;  // changesSeen_ when its discovery began
    MemoryState discovered;
    KeptFile meminfo;
    KeptFile usage;
    KeptFile stat;
    std::vector<WatchedLimit> limits;
    KeptFile processCgroups;
    std::string processCgroupsAsDiscovered;
    KeptFile pressure;  // where the limit above is unknown: the top group's memory.pressure
    // v1 below hidden groups: the process's own group's memory.stat, whose
    // hierarchical_memory_limit shows the least limit above the mount
    // whichever limit the run chose, and its value at the discovery.
    KeptFile ownStat;
    std::optional<std::uint64_t> hierarchicalLimitAsDiscovered;
    // Where a limit above may bind (whyTheRoomIsUnknown): the group's file
    // cache at the last look.
    bool watchCacheFall = false;
    mutable std::atomic<std::uint64_t> lastOwnCacheBytes{kNoStallYet};
    // The stall total of the last look at pressure, in microseconds.
    mutable std::atomic<std::uint64_t> lastStallMicroseconds{kNoStallYet};

    // Opens the files to read again; where descriptors run short it keeps
    // none and every reading goes by path. 0, or the errno of a file missing.
    int keepFilesOpen();
    // Whether a limit file or /proc/self/cgroup differs from the discovery's
    // (or cannot be read): the layout no longer holds.
    bool outOfDate() const;
    // The counters through the open files; limitMoved set where the limiting
    // group's memory.stat shows another limit above the mount.
    MemoryReading readCounters(bool& limitMoved) const;
};

int MemoryWatch::Layout::keepFilesOpen() {
    std::vector<KeptFile*> needed;
    if (!meminfo.path.empty()) {
        needed.push_back(&meminfo);
    }
    if (!usage.path.empty()) {
        needed.push_back(&usage);
        needed.push_back(&stat);
    }
    for (WatchedLimit& limit : limits) {
        if (limit.asDiscovered.present) {
            needed.push_back(&limit.file);
        }
    }
    if (!processCgroups.path.empty()) {
        needed.push_back(&processCgroups);
    }
    if (!ownStat.path.empty()) {
        needed.push_back(&ownStat);
    }
    const auto readByPath = [&] {
        for (KeptFile* file : needed) {
            file->fd.reset();
        }
        pressure.fd.reset();
        return 0;
    };
    for (KeptFile* file : needed) {
        file->fd = openForReading(file->path);
        if (!file->fd) {
            return outOfDescriptors(errno) ? readByPath() : errno;
        }
    }
    // Optional: a kernel without pressure stall information has no such file.
    if (!pressure.path.empty()) {
        pressure.fd = openForReading(pressure.path);
        if (!pressure.fd && outOfDescriptors(errno)) {
            return readByPath();
        }
    }
    return 0;
}

bool MemoryWatch::Layout::outOfDate() const {
    if (!processCgroups.path.empty()) {
        const FileText now = processCgroups.read();
        if (now.error != 0 || now.text != processCgroupsAsDiscovered) {
            return true;  // moved to another group
        }
    }
    for (const WatchedLimit& limit : limits) {
        if (!limit.asDiscovered.present) {
            continue;  // absent at discovery: a limit file that appears later is the next run's
        }
        const FileText now = limit.file.read();
        if (now.error != 0 || now.text != limit.asDiscovered.text) {
            return true;  // the limits moved (or the group went)
        }
    }
    if (!ownStat.path.empty()) {
        const FileText now = ownStat.read();
        const auto counters = now.error == 0 ? parseCgroupMemoryStat(now.text, CgroupVersion::v1) : std::nullopt;
        if (!counters || counters->hierarchicalLimitBytes != hierarchicalLimitAsDiscovered) {
            return true;  // a limit above the mount moved, whichever limit binds now
        }
    }
    return false;
}

MemoryReading MemoryWatch::Layout::readCounters(bool& limitMoved) const {
    MemoryReading reading;
    reading.state = discovered;
    if (!meminfo.path.empty()) {
        const FileText text = meminfo.read();
        if (text.error != 0) {
            reading.error = text.error;
            return reading;
        }
        const auto parsed = parseMeminfo(text.text);
        if (!parsed || discovered.lowWatermarkBytes > parsed->totalBytes) {
            reading.error = EINVAL;
            return reading;
        }
        reading.state.host = *parsed;
    }
    if (reading.state.cgroup) {
        LimitingCgroup& group = *reading.state.cgroup;
        const FileText usageText = usage.read();
        const FileText statText = usageText.error == 0 ? stat.read() : FileText{};
        if (usageText.error != 0 || statText.error != 0) {
            reading.error = usageText.error != 0 ? usageText.error : statText.error;
            return reading;
        }
        const auto usageBytes = parseCgroupBytes(usageText.text);
        const auto counters = parseCgroupMemoryStat(statText.text, group.version);
        if (!usageBytes || !counters) {
            reading.error = EINVAL;
            return reading;
        }
        group.usageBytes = *usageBytes;
        group.stat = *counters;
        limitMoved = group.limitSource == CgroupLimitSource::hierarchicalLimit &&
                     counters->hierarchicalLimitBytes != group.limitBytes;
    }
    return reading;
}

int MemoryWatch::discoverLayout(const MemoryRoots& roots, std::uint64_t pageSizeBytes, bool keepFilesOpen,
                                std::uint64_t changesBefore, std::shared_ptr<Layout>& layout) {
    const HostView host = readHostView(roots, pageSizeBytes);
    if (host.error != 0) {
        return host.error;
    }
    CgroupDiscovery discovery = discoverMemoryCgroup(roots.procRoot, roots.filesystemRoot);
    if (discovery.error != 0) {
        return discovery.error;
    }
    if (!host.kernels && !discovery.limiting) {
        return EINVAL;  // a container's meminfo and no group to count: nothing to trust
    }
    auto fresh = std::make_shared<Layout>();
    fresh->changesBefore = changesBefore;
    fresh->discovered =
        MemoryState{host.meminfo, host.lowWatermarkBytes, discovery.limiting, host.kernels, host.onlineProcessors};
    if (host.kernels) {
        fresh->meminfo.path = joinPath(roots.procRoot, "proc/meminfo");
    }
    if (discovery.limiting) {
        const LimitingCgroup& group = *discovery.limiting;
        fresh->usage.path = joinPath(group.path, usageFileName(group.version));
        fresh->stat.path = joinPath(group.path, "memory.stat");
    }
    for (LimitFileText& file : discovery.pathLimitFiles) {
        KeptFile kept{file.path, {}};
        fresh->limits.push_back(WatchedLimit{std::move(kept), std::move(file)});
    }
    if (!discovery.processCgroupsText.empty()) {
        fresh->processCgroups.path = joinPath(roots.procRoot, "proc/self/cgroup");
        fresh->processCgroupsAsDiscovered = std::move(discovery.processCgroupsText);
    }
    if (limitAboveUnknown(discovery)) {
        fresh->pressure.path = joinPath(discovery.topDirectory, "memory.pressure");
    }
    if (discovery.version == CgroupVersion::v1 && discovery.parentsHidden) {
        fresh->ownStat.path = joinPath(discovery.groupDirectory, "memory.stat");
        fresh->hierarchicalLimitAsDiscovered = discovery.hierarchicalLimitBytes;
        // The cache's fall is a sign only where a limit above may bind.
        fresh->watchCacheFall = !whyTheRoomIsUnknown(discovery).empty();
    }
    if (keepFilesOpen) {
        const int error = fresh->keepFilesOpen();
        if (error != 0) {
            return error;
        }
    }
    layout = std::move(fresh);
    return 0;
}

MemoryWatch::~MemoryWatch() = default;

WatchOpening MemoryWatch::open(const MemoryRoots& roots, std::uint64_t pageSizeBytes,
                               std::chrono::microseconds limitLookPeriod, bool keepFilesOpen) {
    WatchOpening opening;
    try {
        std::shared_ptr<Layout> layout;
        opening.error = discoverLayout(roots, pageSizeBytes, keepFilesOpen, 0, layout);
        if (opening.error != 0) {
            return opening;
        }
        std::unique_ptr<MemoryWatch> watch(new MemoryWatch);
        watch->roots_ = roots;
        watch->pageSizeBytes_ = pageSizeBytes;
        watch->limitLookPeriod_ = limitLookPeriod;
        watch->keepFilesOpen_ = keepFilesOpen;
        watch->layout_ = std::move(layout);
        watch->status_.path = joinPath(roots.procRoot, "proc/self/status");
        // Optional: only the arena asks for it.
        if (keepFilesOpen) {
            watch->status_.fd = openForReading(watch->status_.path);
        }
        opening.watch = std::move(watch);
    } catch (...) {
        opening = WatchOpening{ENOMEM, nullptr};
    }
    return opening;
}

std::shared_ptr<const MemoryWatch::Layout> MemoryWatch::layout() const {
    const std::lock_guard lock(layoutMutex_);
    return layout_;
}

bool MemoryWatch::hostCountsApply() const {
    return layout()->discovered.hostCountsApply;
}

bool MemoryWatch::timeToLook() const {
    const std::int64_t nowNs = steadyNowNs();
    std::int64_t lastNs = lastLimitLookNs_.load(std::memory_order_relaxed);
    if (lastNs != INT64_MIN && nowNs - lastNs < std::chrono::nanoseconds(limitLookPeriod_).count()) {
        return false;
    }
    // One reading of those at the same moment looks.
    return lastLimitLookNs_.compare_exchange_strong(lastNs, nowNs, std::memory_order_relaxed);
}

MemoryReading MemoryWatch::readAfterChange() const {
    const std::uint64_t changesBefore = changesSeen_.load(std::memory_order_acquire);
    std::shared_ptr<Layout> fresh;
    const int error = discoverLayout(roots_, pageSizeBytes_, keepFilesOpen_, changesBefore, fresh);
    if (error != 0) {
        return MemoryReading{error, {}};
    }
    {
        const std::lock_guard lock(layoutMutex_);
        if (layout_->changesBefore <= fresh->changesBefore) {
            layout_ = fresh;
        }
    }
    bool limitMoved = false;  // read a moment ago: the next reading looks again
    MemoryReading reading = fresh->readCounters(limitMoved);
    reading.state.reclaimAboveSeen = reclaimAboveSeen_.load(std::memory_order_relaxed);
    return reading;
}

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

MemoryReading MemoryWatch::read() const {
    try {
        const std::shared_ptr<const Layout> current = layout();
        if (current->changesBefore < changesSeen_.load(std::memory_order_acquire)) {
            return readAfterChange();  // another reading saw a change, and no layout from after it is in place yet
        }
        const bool look = timeToLook();
        if (look && current->outOfDate()) {
            changesSeen_.fetch_add(1, std::memory_order_acq_rel);
            return readAfterChange();
        }
        bool limitMoved = false;
        MemoryReading reading = current->readCounters(limitMoved);
        if (limitMoved) {
            changesSeen_.fetch_add(1, std::memory_order_acq_rel);
            return readAfterChange();
        }
        if (look && reading.error == 0) {
            watchReclaimAbove(*current, reading.state);
        }
        reading.state.reclaimAboveSeen = reclaimAboveSeen_.load(std::memory_order_relaxed);
        return reading;
    } catch (...) {
        return MemoryReading{ENOMEM, {}};
    }
}

std::optional<std::uint64_t> MemoryWatch::processAnonBytes() const {
    try {
        const FileText status = status_.read();
        return status.error == 0 ? parseProcessAnonBytes(status.text) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace platform::memory
