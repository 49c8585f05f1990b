#include "memory/memory_watch.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <span>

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

// The reading of the moment, without a watch: the discovery's own numbers.
MemoryReading readWhole(const MemoryRoots& roots, std::uint64_t pageSizeBytes) {
    const WatchOpening opening = MemoryWatch::open(roots, pageSizeBytes, MemoryWatch::kLimitLookPeriod, false);
    if (opening.error != 0) {
        return MemoryReading{opening.error, {}};
    }
    return opening.watch->read();
}
}  // namespace

bool meminfoIsTheKernels(const HostMeminfo& meminfo, std::optional<std::uint64_t> managedBytes) {
    return !managedBytes || meminfo.totalBytes >= *managedBytes - *managedBytes / 8;
}

FileText MemoryWatch::KeptFile::read() const {
    return fd ? preadFileText(fd.get()) : readFileText(path);
}

WatchOpening MemoryWatch::open(const MemoryRoots& roots, std::uint64_t pageSizeBytes,
                               std::chrono::microseconds limitLookPeriod, bool keepFilesOpen) {
    WatchOpening opening;
    try {
        const HostView host = readHostView(roots, pageSizeBytes);
        if (host.error != 0) {
            opening.error = host.error;
            return opening;
        }
        CgroupDiscovery discovery = discoverMemoryCgroup(roots.procRoot, roots.filesystemRoot);
        if (discovery.error != 0) {
            opening.error = discovery.error;
            return opening;
        }
        if (!host.kernels && !discovery.limiting) {
            opening.error = EINVAL;  // a container's meminfo and no group to count: nothing to trust
            return opening;
        }
        std::unique_ptr<MemoryWatch> watch(new MemoryWatch);
        watch->roots_ = roots;
        watch->pageSizeBytes_ = pageSizeBytes;
        watch->limitLookPeriod_ = limitLookPeriod;
        watch->discovered_ =
            MemoryState{host.meminfo, host.lowWatermarkBytes, discovery.limiting, host.kernels, host.onlineProcessors};
        if (host.kernels) {
            watch->meminfo_.path = joinPath(roots.procRoot, "proc/meminfo");
        }
        if (discovery.limiting) {
            const LimitingCgroup& group = *discovery.limiting;
            watch->usage_.path = joinPath(group.path, usageFileName(group.version));
            watch->stat_.path = joinPath(group.path, "memory.stat");
        }
        for (LimitFileText& file : discovery.pathLimitFiles) {
            KeptFile kept{file.path, {}};
            watch->limits_.push_back(WatchedLimit{std::move(kept), std::move(file)});
        }
        watch->status_.path = joinPath(roots.procRoot, "proc/self/status");
        if (keepFilesOpen) {
            const int error = watch->keepFilesOpen();
            if (error != 0) {
                opening.error = error;
                return opening;
            }
        }
        opening.watch = std::move(watch);
    } catch (...) {
        opening = WatchOpening{ENOMEM, nullptr};
    }
    return opening;
}

int MemoryWatch::keepFilesOpen() {
    std::vector<KeptFile*> needed;
    if (!meminfo_.path.empty()) {
        needed.push_back(&meminfo_);
    }
    if (!usage_.path.empty()) {
        needed.push_back(&usage_);
        needed.push_back(&stat_);
    }
    for (WatchedLimit& limit : limits_) {
        if (limit.asDiscovered.present) {
            needed.push_back(&limit.file);
        }
    }
    const auto readByPath = [&] {
        for (KeptFile* file : needed) {
            file->fd.reset();
        }
        status_.fd.reset();
        return 0;
    };
    for (KeptFile* file : needed) {
        file->fd = openForReading(file->path);
        if (!file->fd) {
            return outOfDescriptors(errno) ? readByPath() : errno;
        }
    }
    // Optional: only the arena asks for it.
    status_.fd = openForReading(status_.path);
    if (!status_.fd && outOfDescriptors(errno)) {
        return readByPath();
    }
    return 0;
}

MemoryReading MemoryWatch::read() const {
    MemoryReading reading;
    try {
        const std::int64_t nowNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        const std::int64_t lastNs = lastLimitLookNs_.load(std::memory_order_relaxed);
        const bool lookAtLimits = lastNs == INT64_MIN ||
                                  nowNs - lastNs >= std::chrono::nanoseconds(limitLookPeriod_).count();
        if (lookAtLimits) {
            lastLimitLookNs_.store(nowNs, std::memory_order_relaxed);
        }
        const std::span<const WatchedLimit> limits =
            lookAtLimits ? std::span<const WatchedLimit>(limits_) : std::span<const WatchedLimit>();
        for (const WatchedLimit& limit : limits) {
            if (!limit.asDiscovered.present) {
                continue;  // absent at discovery: a limit file that appears later is the next run's
            }
            const FileText now = limit.file.read();
            if (now.error != 0 || now.text != limit.asDiscovered.text) {
                return readWhole(roots_, pageSizeBytes_);  // the limits moved (or the group went)
            }
        }
        reading.state = discovered_;
        if (!meminfo_.path.empty()) {
            const FileText text = meminfo_.read();
            if (text.error != 0) {
                reading.error = text.error;
                return reading;
            }
            const auto meminfo = parseMeminfo(text.text);
            if (!meminfo || discovered_.lowWatermarkBytes > meminfo->totalBytes) {
                reading.error = EINVAL;
                return reading;
            }
            reading.state.host = *meminfo;
        }
        if (reading.state.cgroup) {
            LimitingCgroup& group = *reading.state.cgroup;
            const FileText usage = usage_.read();
            const FileText stat = usage.error == 0 ? stat_.read() : FileText{};
            if (usage.error != 0 || stat.error != 0) {
                reading.error = usage.error != 0 ? usage.error : stat.error;
                return reading;
            }
            const auto usageBytes = parseCgroupBytes(usage.text);
            const auto counters = parseCgroupMemoryStat(stat.text, group.version);
            if (!usageBytes || !counters) {
                reading.error = EINVAL;
                return reading;
            }
            group.usageBytes = *usageBytes;
            group.stat = *counters;
        }
    } catch (...) {
        reading = MemoryReading{ENOMEM, {}};
    }
    return reading;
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
