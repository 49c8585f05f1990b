// The watch: one discovery of the layout, and readings of its counters
// through the files it keeps open, read again whole where the world changed
// (memory_watch.h).
#include "memory/memory_watch.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>

#include "memory/cgroup_discovery.h"
#include "memory/file_text.h"
#include "memory/memory_watch_layout.h"
#include "memory/text_fields.h"

namespace platform::memory {

namespace {
// O_CLOEXEC keeps the descriptor from passing to a program this process executes. On failure the
// result is empty, and keepFilesOpen judges errno.
io::UniqueFd openForReading(const std::string& path) {
    return io::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The process's table is full (EMFILE) or the system's is (ENFILE). Neither says anything about
// the file itself, so keepFilesOpen falls back to reading by path instead of failing.
bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

// Steady time, so that setting the wall clock neither stretches nor cuts short the period in
// timeToLook.
std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// Callers need not know which way is used. An empty descriptor is a normal state: it means that
// each reading goes by path.
FileText MemoryWatch::KeptFile::read() const {
    return fd ? preadFileText(fd.get()) : readFileText(path);
}

// Ends with the needed files all open or, when descriptors run out, with none open and still 0
// returned. Any other failure to open a needed file returns its errno, and discoverLayout drops
// the layout. The pointers in needed refer to this layout's own members, so limits must not grow
// while they are in use.
int MemoryWatch::Layout::keepFilesOpen() {
    std::vector<KeptFile*> needed;
    if (!meminfo.path.empty()) {
        needed.push_back(&meminfo);
    }
    if (!usage.path.empty()) {
        needed.push_back(&usage);
        needed.push_back(&stat);
    }
    // A limit file that was absent at discovery has nothing to open, and outOfDate skips it too.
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
    // Gives back the descriptors already taken as well, rather than holding some of a scarce
    // supply. pressure is reset separately because it is not in needed.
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
        // Only a shortage of descriptors matters here; with any other error the layout goes on
        // without an open pressure file.
        if (!pressure.fd && outOfDescriptors(errno)) {
            return readByPath();
        }
    }
    return 0;
}

// Compares the files' raw text with what discovery saw and stops at the first difference. A failed
// read counts as a change, because the group may be gone and only a new discovery can tell.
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
        // This file's counters move all the time, so its text cannot be compared whole; only the
        // hierarchical limit is. Parsing as v1 is right because discoverLayout sets this path for
        // v1 alone.
        const auto counters = now.error == 0 ? parseCgroupMemoryStat(now.text, CgroupVersion::v1) : std::nullopt;
        if (!counters || counters->hierarchicalLimitBytes != hierarchicalLimitAsDiscovered) {
            return true;  // a limit above the mount moved, whichever limit binds now
        }
    }
    return false;
}

// Starts from a copy of the discovered state and replaces the host's counts and the group's usage
// and stat. The low watermarks, the limit and the processor count stay as discovered. The caller
// must set limitMoved to false first, since early returns and a state without a group leave it
// untouched.
MemoryReading MemoryWatch::Layout::readCounters(bool& limitMoved) const {
    MemoryReading reading;
    reading.state = discovered;
    // The path is empty where meminfo is a container's view; the host values of discovery then
    // stay, with hostCountsApply false.
    if (!meminfo.path.empty()) {
        const FileText text = meminfo.read();
        if (text.error != 0) {
            reading.error = text.error;
            return reading;
        }
        const auto parsed = parseMeminfo(text.text);
        // The watermarks date from discovery while MemTotal is new; a reserve larger than all
        // memory means that the two do not belong together.
        if (!parsed || discovered.lowWatermarkBytes > parsed->totalBytes) {
            reading.error = EINVAL;
            return reading;
        }
        reading.state.host = *parsed;
    }
    if (reading.state.cgroup) {
        LimitingCgroup& group = *reading.state.cgroup;
        const FileText usageText = usage.read();
        // After a failed usage read the stat file is not read, and the usage's errno is the one
        // reported.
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
        // group.limitBytes is still the discovered limit. Had that been 1 GiB and memory.stat now
        // said 512 MiB, read() would drop this reading and discover again. Limits from other
        // sources are left to outOfDate.
        limitMoved = group.limitSource == CgroupLimitSource::hierarchicalLimit &&
                     counters->hierarchicalLimitBytes != group.limitBytes;
    }
    return reading;
}

// Builds a fresh layout and assigns it to layout only at the end, so an error leaves the caller's
// pointer as it was. A path left empty means that the file is not watched. changesBefore must be a
// count taken before this call, or a change during discovery would go unnoticed.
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
    // Initialized by position, so this list must follow the order of MemoryState's fields.
    // reclaimAboveSeen is left false; the readings fill it in from the watch.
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
        // The path is copied first, because the next line moves the whole entry into the watched
        // limit.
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
    // Comes last because it opens the files whose paths were set above.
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
    // Whatever is thrown in here is reported as ENOMEM with no watch, so no exception leaves this
    // function.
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
            // A failure is not reported: status_ then has no descriptor and processAnonBytes reads
            // by path.
            watch->status_.fd = openForReading(watch->status_.path);
        }
        opening.watch = std::move(watch);
    } catch (...) {
        opening = WatchOpening{ENOMEM, nullptr};
    }
    return opening;
}

// Hands out a shared owner copied under the lock. A reading in progress thus keeps its layout and
// open files alive even when readAfterChange replaces layout_ meanwhile.
std::shared_ptr<const MemoryWatch::Layout> MemoryWatch::layout() const {
    const std::lock_guard lock(layoutMutex_);
    return layout_;
}

bool MemoryWatch::hostCountsApply() const {
    return layout()->discovered.hostCountsApply;
}

// Lets one reading per period do the costlier look at the limits. With a period of 100 ms and the
// last look at 5.00 s, a reading at 5.06 s gets false and one at 5.10 s may look.
bool MemoryWatch::timeToLook() const {
    const std::int64_t nowNs = steadyNowNs();
    std::int64_t lastNs = lastLimitLookNs_.load(std::memory_order_relaxed);
    // INT64_MIN means that nobody has looked yet. It is tested first because subtracting it from
    // the present time would overflow.
    if (lastNs != INT64_MIN && nowNs - lastNs < std::chrono::nanoseconds(limitLookPeriod_).count()) {
        return false;
    }
    // One reading of those at the same moment looks.
    return lastLimitLookNs_.compare_exchange_strong(lastNs, nowNs, std::memory_order_relaxed);
}

MemoryReading MemoryWatch::readAfterChange() const {
    // Loaded before the discovery begins. If this is 3 and another reading raises the count to 4
    // meanwhile, the new layout carries 3, and the next read() sees 3 < 4 and discovers again.
    const std::uint64_t changesBefore = changesSeen_.load(std::memory_order_acquire);
    std::shared_ptr<Layout> fresh;
    const int error = discoverLayout(roots_, pageSizeBytes_, keepFilesOpen_, changesBefore, fresh);
    if (error != 0) {
        // The old layout stays in place with a changesBefore below the count, so the next read()
        // tries again.
        return MemoryReading{error, {}};
    }
    {
        const std::lock_guard lock(layoutMutex_);
        // Several readings may discover at once. One that began earlier but finished later must
        // not replace a layout from after a newer change.
        if (layout_->changesBefore <= fresh->changesBefore) {
            layout_ = fresh;
        }
    }
    bool limitMoved = false;  // read a moment ago: the next reading looks again
    MemoryReading reading = fresh->readCounters(limitMoved);
    reading.state.reclaimAboveSeen = reclaimAboveSeen_.load(std::memory_order_relaxed);
    return reading;
}

// Tries the cheapest grounds for a new discovery first: a change already counted, then the
// periodic look, then a hierarchical limit that moved, which is checked in every reading that gets
// the group's counters. The try block also covers readAfterChange, which has no handler of its
// own.
MemoryReading MemoryWatch::read() const {
    try {
        const std::shared_ptr<const Layout> current = layout();
        if (current->changesBefore < changesSeen_.load(std::memory_order_acquire)) {
            return readAfterChange();  // another reading saw a change, and no layout from after it is in place yet
        }
        const bool look = timeToLook();
        if (look && current->outOfDate()) {
            // Counted before readAfterChange, which loads the count: the new layout is then marked
            // as coming from after this change. The other way round, the next reading would
            // discover again for nothing.
            changesSeen_.fetch_add(1, std::memory_order_acq_rel);
            return readAfterChange();
        }
        bool limitMoved = false;
        MemoryReading reading = current->readCounters(limitMoved);
        if (limitMoved) {
            changesSeen_.fetch_add(1, std::memory_order_acq_rel);
            return readAfterChange();
        }
        // A failed reading has no counters worth judging, so it is left out. The flag is loaded
        // only after this call.
        if (look && reading.error == 0) {
            watchReclaimAbove(*current, reading.state);
        }
        // readCounters copied the discovered state, where this is false. The flag lives in the
        // watch and not in the layout, so it outlasts a new discovery.
        reading.state.reclaimAboveSeen = reclaimAboveSeen_.load(std::memory_order_relaxed);
        return reading;
    } catch (...) {
        return MemoryReading{ENOMEM, {}};
    }
}

// Uses only status_, so it takes no lock and starts no discovery. A failed read, a missing or
// malformed line and an exception all give nullopt.
std::optional<std::uint64_t> MemoryWatch::processAnonBytes() const {
    try {
        const FileText status = status_.read();
        return status.error == 0 ? parseProcessAnonBytes(status.text) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace platform::memory
