#include "memory/cgroup_discovery.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform::memory {

namespace {
std::vector<std::string_view> pathComponents(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos) {
            components.push_back(path.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return components;
}

bool showsAboveNamespaceRoot(std::string_view mountRoot) {
    const auto components = pathComponents(mountRoot);
    return std::find(components.begin(), components.end(), "..") != components.end();
}

struct FileRead {
    std::optional<std::string> text;  // none: the file is not there
    int error = 0;                    // any other failure
};

FileRead readOptionalFile(const std::string& path) {
    FileText file = readFileText(path);
    if (file.error == ENOENT) {
        return {};
    }
    if (file.error != 0) {
        return {std::nullopt, file.error};
    }
    return {std::move(file.text), 0};
}

class Discoverer {
public:
    explicit Discoverer(CgroupDiscovery& result) : result_(result) {}

    // Records a failed or senseless file; false, for `return fail(...)`.
    bool fail(const std::string& path, int error) {
        result_.finding = CgroupFinding::unreadable;
        result_.error = error;
        result_.failedPath = path;
        result_.limiting.reset();
        return false;
    }

    // The lower of memory.high and memory.max (v2) or memory.limit_in_bytes
    // (v1) of one group, with its readings; none when the group has no limit.
    // The least swap room is kept across every call.
    bool readGroup(const std::string& dir, std::optional<LimitingCgroup>& limited) {
        const bool v1 = result_.version == CgroupVersion::v1;
        LimitingCgroup group;
        group.path = dir;
        group.version = result_.version;
        std::optional<std::uint64_t> limitBytes;
        struct LimitFile {
            const char* name;
            CgroupLimitSource source;
        };
        const std::vector<LimitFile> files =
            v1 ? std::vector<LimitFile>{{"memory.limit_in_bytes", CgroupLimitSource::limitInBytes}}
               : std::vector<LimitFile>{{"memory.max", CgroupLimitSource::memoryMax},
                                        {"memory.high", CgroupLimitSource::memoryHigh}};
        for (const LimitFile& file : files) {
            // v2's root has no limit files, nor a group whose parent does not
            // pass the controller down: neither is a limit.
            const auto bytes = readLimit(joinPath(dir, file.name));
            if (!bytes) {
                return false;
            }
            if (*bytes && (!limitBytes || **bytes < *limitBytes)) {
                limitBytes = **bytes;
                group.limitSource = file.source;
            }
        }
        if (!v1 && !readSwapRoom(dir)) {
            return false;
        }
        if (!limitBytes) {
            return true;
        }
        group.limitBytes = *limitBytes;

        const std::string usagePath = joinPath(dir, v1 ? "memory.usage_in_bytes" : "memory.current");
        const FileText usageText = readFileText(usagePath);
        if (usageText.error != 0) {
            return fail(usagePath, usageText.error);
        }
        const auto usage = parseCgroupBytes(usageText.text);
        if (!usage) {
            return fail(usagePath, EINVAL);
        }
        const std::string statPath = joinPath(dir, "memory.stat");
        const FileText statText = readFileText(statPath);
        if (statText.error != 0) {
            return fail(statPath, statText.error);
        }
        const auto stat = parseCgroupMemoryStat(statText.text, result_.version);
        if (!stat) {
            return fail(statPath, EINVAL);
        }
        group.usageBytes = *usage;
        group.stat = *stat;
        limited = std::move(group);
        return true;
    }

    std::optional<std::uint64_t> leastSwapRoomBytes() const { return leastSwapRoomBytes_; }

    // v2: adds up what memory.min and memory.low shield in every group directly
    // below `dir` except `onPath` (the process's way down), per group the
    // smaller of its memory.current and the larger of the two. A group that
    // goes away meanwhile shields nothing.
    bool addSiblingProtection(const std::string& dir, std::string_view onPath, std::uint64_t& protectedBytes) {
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) {
            return fail(dir, errno);
        }
        std::vector<std::string> siblings;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (entry->d_type == DT_DIR && name != "." && name != ".." && name != onPath) {
                siblings.emplace_back(name);
            }
        }
        ::closedir(listing);
        for (const std::string& name : siblings) {
            const std::string sibling = joinPath(dir, name);
            std::uint64_t shieldBytes = 0;
            for (const char* knob : {"memory.min", "memory.low"}) {
                const auto bytes = readProtection(joinPath(sibling, knob));
                if (!bytes) {
                    return false;
                }
                shieldBytes = std::max(shieldBytes, *bytes);
            }
            if (shieldBytes == 0) {
                continue;
            }
            const std::string currentPath = joinPath(sibling, "memory.current");
            const FileRead current = readOptionalFile(currentPath);
            if (current.error != 0) {
                return fail(currentPath, current.error);
            }
            if (!current.text) {
                continue;
            }
            const auto usage = parseCgroupBytes(*current.text);
            if (!usage) {
                return fail(currentPath, EINVAL);
            }
            protectedBytes += std::min(*usage, shieldBytes);
        }
        return true;
    }

private:
    // nullopt: failed (recorded); a value holding nullopt: no limit there.
    std::optional<std::optional<std::uint64_t>> readLimit(const std::string& path) {
        const FileRead file = readOptionalFile(path);
        if (file.error != 0) {
            fail(path, file.error);
            return std::nullopt;
        }
        if (!file.text) {
            return std::optional<std::uint64_t>{};
        }
        const auto limit = parseCgroupLimit(*file.text, result_.version);
        if (!limit) {
            fail(path, EINVAL);
            return std::nullopt;
        }
        return limit->limitBytes;
    }

    // A protection file: 0 when absent, everything for "max"; nullopt: failed.
    std::optional<std::uint64_t> readProtection(const std::string& path) {
        const FileRead file = readOptionalFile(path);
        if (file.error != 0) {
            fail(path, file.error);
            return std::nullopt;
        }
        if (!file.text) {
            return 0;
        }
        const auto protection = parseCgroupLimit(*file.text, CgroupVersion::v2);
        if (!protection) {
            fail(path, EINVAL);
            return std::nullopt;
        }
        return protection->limitBytes.value_or(UINT64_MAX);
    }

    // memory.swap.max less memory.swap.current: what swap may still take from
    // this group; absent without swap accounting.
    bool readSwapRoom(const std::string& dir) {
        const auto swapMax = readLimit(joinPath(dir, "memory.swap.max"));
        if (!swapMax) {
            return false;
        }
        if (!*swapMax) {
            return true;
        }
        const std::string currentPath = joinPath(dir, "memory.swap.current");
        const FileText current = readFileText(currentPath);
        if (current.error != 0) {
            return fail(currentPath, current.error);
        }
        const auto swappedBytes = parseCgroupBytes(current.text);
        if (!swappedBytes) {
            return fail(currentPath, EINVAL);
        }
        const std::uint64_t roomBytes = **swapMax - std::min(**swapMax, *swappedBytes);
        leastSwapRoomBytes_ = std::min(roomBytes, leastSwapRoomBytes_.value_or(roomBytes));
        return true;
    }

    CgroupDiscovery& result_;
    std::optional<std::uint64_t> leastSwapRoomBytes_;
};

bool offersMemory(const std::string& mountDir, int& error) {
    const FileRead controllers = readOptionalFile(joinPath(mountDir, "cgroup.controllers"));
    error = controllers.error;
    if (!controllers.text) {
        return false;
    }
    const std::string_view firstLine = std::string_view(*controllers.text).substr(0, controllers.text->find('\n'));
    const auto names = text::fields(firstLine);
    return std::find(names.begin(), names.end(), "memory") != names.end();
}

void discover(const std::string& procRoot, const std::string& filesystemRoot, CgroupDiscovery& result) {
    Discoverer discoverer(result);
    const std::string selfPath = joinPath(procRoot, "proc/self/cgroup");
    const FileRead self = readOptionalFile(selfPath);
    if (self.error != 0) {
        discoverer.fail(selfPath, self.error);
        return;
    }
    if (!self.text) {
        return;  // a kernel without cgroups
    }
    const auto cgroups = parseProcessCgroups(*self.text);
    if (!cgroups) {
        discoverer.fail(selfPath, EINVAL);
        return;
    }
    result.finding = CgroupFinding::noMemoryController;
    if (cgroups->v1MemoryPath) {
        result.version = CgroupVersion::v1;
        result.processPath = *cgroups->v1MemoryPath;
    } else if (cgroups->v2Path) {
        result.version = CgroupVersion::v2;
        result.processPath = *cgroups->v2Path;
    } else {
        return;
    }

    const std::string mountinfoPath = joinPath(procRoot, "proc/self/mountinfo");
    const FileText mountinfo = readFileText(mountinfoPath);
    if (mountinfo.error != 0) {
        discoverer.fail(mountinfoPath, mountinfo.error);
        return;
    }
    const auto mounts = parseMemoryMounts(mountinfo.text);
    if (!mounts) {
        discoverer.fail(mountinfoPath, EINVAL);
        return;
    }

    bool anyMount = false;
    bool anyAboveNamespace = false;
    const CgroupMount* chosen = nullptr;
    std::string relativePath;
    for (const CgroupMount& mount : *mounts) {
        if (mount.version != result.version) {
            continue;
        }
        if (mount.version == CgroupVersion::v2) {
            // A cgroup2 mount without memory on offer (hybrid's "unified") is no memory mount.
            int error = 0;
            const std::string mountDir = joinPath(filesystemRoot, mount.mountPoint);
            if (!offersMemory(mountDir, error)) {
                if (error != 0) {
                    discoverer.fail(joinPath(mountDir, "cgroup.controllers"), error);
                    return;
                }
                continue;
            }
        }
        anyMount = true;
        anyAboveNamespace = anyAboveNamespace || showsAboveNamespaceRoot(mount.root);
        const auto below = groupPathUnderMount(result.processPath, mount.root);
        if (below && (!chosen || pathComponents(mount.root).size() < pathComponents(chosen->root).size())) {
            chosen = &mount;
            relativePath = *below;
        }
    }
    if (!anyMount) {
        return;
    }
    if (!chosen) {
        result.finding = anyAboveNamespace ? CgroupFinding::viewAboveNamespace : CgroupFinding::notUnderAnyMount;
        result.error = ENOENT;
        return;
    }
    result.mountPoint = chosen->mountPoint;
    result.mountRoot = chosen->root;
    const std::string mountDir = joinPath(filesystemRoot, chosen->mountPoint);
    result.groupDirectory = relativePath.empty() ? mountDir : joinPath(mountDir, relativePath);
    // Every cgroup directory has cgroup.procs: without it the path leads
    // somewhere else (a group gone since, a file system mounted over the tree).
    if (::access(joinPath(result.groupDirectory, "cgroup.procs").c_str(), F_OK) != 0) {
        result.finding = CgroupFinding::groupDirectoryMissing;
        result.error = ENOENT;
        return;
    }

    const auto components = pathComponents(relativePath);
    std::optional<std::uint64_t> tightestSafeBytes;
    for (std::size_t depth = components.size() + 1; depth-- > 0;) {
        std::string dir = mountDir;
        for (std::size_t i = 0; i < depth; ++i) {
            dir = joinPath(dir, std::string(components[i]));
        }
        std::optional<LimitingCgroup> limited;
        if (!discoverer.readGroup(dir, limited)) {
            return;
        }
        if (limited && result.version == CgroupVersion::v2) {
            std::string below = dir;
            for (std::size_t i = depth; i < components.size(); ++i) {
                if (!discoverer.addSiblingProtection(below, components[i], limited->protectedBytes)) {
                    return;
                }
                below = joinPath(below, std::string(components[i]));
            }
        }
        if (limited) {
            const std::uint64_t safeBytes = safeCgroupBytes(*limited);
            if (!tightestSafeBytes || safeBytes < *tightestSafeBytes) {
                tightestSafeBytes = safeBytes;
                result.limiting = std::move(limited);
            }
        }
    }
    result.finding = result.limiting ? CgroupFinding::limited : CgroupFinding::unlimited;
    if (result.limiting) {
        result.limiting->swapRoomBytes = discoverer.leastSwapRoomBytes();
    }
}

const char* versionName(CgroupVersion version) {
    return version == CgroupVersion::v1 ? "cgroup v1" : "cgroup v2";
}

const char* limitFileName(CgroupLimitSource source) {
    switch (source) {
        case CgroupLimitSource::limitInBytes:
            return "memory.limit_in_bytes";
        case CgroupLimitSource::memoryMax:
            return "memory.max";
        case CgroupLimitSource::memoryHigh:
            return "memory.high";
    }
    return "?";
}
}  // namespace

std::optional<std::string> groupPathUnderMount(std::string_view processPath, std::string_view mountRoot) {
    const auto group = pathComponents(processPath);
    const auto root = pathComponents(mountRoot);
    if (root.size() > group.size() || !std::equal(root.begin(), root.end(), group.begin())) {
        return std::nullopt;
    }
    std::string below;
    for (std::size_t i = root.size(); i < group.size(); ++i) {
        if (group[i] == ".." || group[i] == ".") {
            return std::nullopt;
        }
        below += below.empty() ? "" : "/";
        below += group[i];
    }
    return below;
}

CgroupDiscovery discoverMemoryCgroup(const std::string& procRoot, const std::string& filesystemRoot) {
    CgroupDiscovery result;
    try {
        discover(procRoot, filesystemRoot, result);
    } catch (...) {
        result = CgroupDiscovery{};
        result.finding = CgroupFinding::unreadable;
        result.error = ENOMEM;
    }
    return result;
}

std::string describeDiscovery(const CgroupDiscovery& d) {
    const std::string where = std::string(versionName(d.version)) + " group " + d.processPath + " (mounted at " +
                              d.mountPoint + ", mount root " + d.mountRoot + ")";
    switch (d.finding) {
        case CgroupFinding::noCgroups:
            return "no /proc/self/cgroup: the kernel has no cgroups; the host's memory counts";
        case CgroupFinding::noMemoryController:
            return "no memory controller mounted; the host's memory counts";
        case CgroupFinding::unlimited:
            return where + ": no limit from " + d.groupDirectory + " up to the mount root; the host's memory counts";
        case CgroupFinding::limited:
            return where + ": limited to " + std::to_string(d.limiting->limitBytes) + " bytes by " +
                   joinPath(d.limiting->path, limitFileName(d.limiting->limitSource));
        case CgroupFinding::viewAboveNamespace:
            return std::string(versionName(d.version)) + " group " + d.processPath +
                   ": the cgroup namespace's view is above the mount root: group unknown; no reading";
        case CgroupFinding::notUnderAnyMount:
            return std::string(versionName(d.version)) + " group " + d.processPath +
                   " is under none of the memory controller's mounts; no reading";
        case CgroupFinding::groupDirectoryMissing:
            return where + ": " + d.groupDirectory + " is not a cgroup directory; no reading";
        case CgroupFinding::unreadable:
            return "cannot read " + (d.failedPath.empty() ? std::string("the cgroup files") : d.failedPath) + ": " +
                   std::strerror(d.error) + "; no reading";
    }
    return "?";
}

}  // namespace platform::memory
