// Discovery of the memory cgroup that limits this process, from its mounts up
// to the tightest limit; fails closed.
#include "memory/cgroup_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "memory/file_text.h"

namespace platform::memory {

namespace {
// Records a failure; false, for `return fail(...)`.
bool fail(CgroupDiscovery& result, const FileProblem& problem) {
    result.finding = CgroupFinding::unreadable;
    result.error = problem.error;
    result.failedPath = problem.path;
    // The walk may already have stored a candidate group here. Dropping it keeps a half-finished
    // search from passing for an answer.
    result.limiting.reset();
    return false;
}

// Being in "/" is not enough: inside a cgroup namespace "/" can be a group with limits above it,
// so the root counts as the real one only while no parents are hidden.
bool processRootGroup(const CgroupDiscovery& result) {
    return result.rootGroup && !result.parentsHidden;
}

// The controller and the process's group from /proc/self/cgroup; false when
// the discovery ends there (no cgroups, no memory controller, or a failure).
bool findProcessGroup(const std::string& procRoot, CgroupDiscovery& result) {
    result.cgroupNamespace = readCgroupNamespace(procRoot);
    const std::string selfPath = joinPath(procRoot, "proc/self/cgroup");
    const FileText self = readFileText(selfPath);
    if (self.error == ENOENT) {
        // The finding is left as CgroupDiscovery starts out, unlike the later exits, which set
        // their own.
        return false;  // a kernel without cgroups
    }
    if (self.error != 0) {
        return fail(result, {self.error, selfPath});
    }
    const auto cgroups = parseProcessCgroups(self.text);
    if (!cgroups) {
        return fail(result, {EINVAL, selfPath});
    }
    result.processCgroupsText = self.text;
    result.rootGroup = cgroups->everyGroupIsTheRoot;
    // One rule wherever the answer matters: only the namespace known to be the
    // initial one shows the host's tree; an unknown one may hide a limit.
    result.parentsHidden = result.cgroupNamespace != CgroupNamespace::initial;
    // Set ahead of the steps that may end the search without a word of their own: neither path
    // given below, no memory on offer among the mounts, or no mount for the real root group. Later
    // outcomes overwrite it.
    result.finding = CgroupFinding::noMemoryController;
    // On a hybrid system both lines can be present, say "4:memory:/a" and "0::/b". A controller
    // belongs to one hierarchy at a time, so the v1 line settles it: version v1 and path /a, with
    // /b ignored.
    if (cgroups->v1MemoryPath) {
        result.version = CgroupVersion::v1;
        result.processPath = *cgroups->v1MemoryPath;
    } else if (cgroups->v2Path) {
        result.version = CgroupVersion::v2;
        result.processPath = *cgroups->v2Path;
    } else {
        return false;
    }
    return true;
}

// The mount that shows the group, and the group's directory under it.
bool findGroupDirectory(const std::string& procRoot, const std::string& filesystemRoot, CgroupDiscovery& result,
                        std::string& relativePath) {
    const std::string mountinfoPath = joinPath(procRoot, "proc/self/mountinfo");
    const FileText mountinfo = readFileText(mountinfoPath);
    if (mountinfo.error != 0) {
        return fail(result, {mountinfo.error, mountinfoPath});
    }
    const auto table = parseMountTable(mountinfo.text);
    if (!table) {
        return fail(result, {EINVAL, mountinfoPath});
    }
    // Needs the version and process path that findProcessGroup stored. Outcomes that end the
    // search without a read failure set their finding directly, not through fail(), so failedPath
    // stays unset.
    const MountChoice choice = chooseMount(table->memoryMounts, result.version, result.processPath, filesystemRoot);
    switch (choice.outcome) {
        case MountChoice::Outcome::failed:
            return fail(result, choice.problem);
        case MountChoice::Outcome::noMemoryOnOffer:
            return false;  // noMemoryController
        case MountChoice::Outcome::noMount:
            // The root group has no limit to miss; any other has one that no
            // mount here shows, and the host's counts would be a guess.
            if (!processRootGroup(result)) {
                result.finding = CgroupFinding::groupNotMounted;
                result.error = ENOENT;
            }
            return false;
        case MountChoice::Outcome::aboveNamespace:
            result.finding = CgroupFinding::viewAboveNamespace;
            result.error = ENOENT;
            return false;
        case MountChoice::Outcome::notUnderAnyMount:
            result.finding = CgroupFinding::notUnderAnyMount;
            result.error = ENOENT;
            return false;
        case MountChoice::Outcome::chosen:
            break;
    }
    result.mountPoint = choice.mount.mountPoint;
    result.mountRoot = choice.mount.root;
    // A mount of part of the tree hides parents even in the initial namespace. With mount root
    // "/a/b" there are two components, so the limits of "/a" and of the real root cannot be read
    // here; with "/" there are none and the earlier answer stands.
    result.parentsHidden = result.parentsHidden || !pathComponents(choice.mount.root).empty();
    relativePath = choice.relativePath;
    const std::string mountDir = joinPath(filesystemRoot, choice.mount.mountPoint);
    result.topDirectory = mountDir;
    // For a group that is itself the mount's root the two directories must be the same string:
    // readLimitAboveTheMount compares them to tell whether one set of counters serves both.
    result.groupDirectory = relativePath.empty() ? mountDir : joinPath(mountDir, relativePath);
    // A later mount over the path shows whatever it shows there, a cgroup
    // directory of another group as readily as a tmpfs: nothing read through
    // the path is the group's.
    if (auto covering = coveringMount(*table, choice.mount, relativePath, result.processPath)) {
        result.finding = CgroupFinding::groupDirectoryMissing;
        result.error = ENOENT;
        result.coveringMountPoint = std::move(*covering);
        return false;
    }
    // Every cgroup directory has cgroup.procs: without it the path leads
    // somewhere else (a group gone since, a file system mounted over the tree).
    if (::access(joinPath(result.groupDirectory, "cgroup.procs").c_str(), F_OK) != 0) {
        result.finding = CgroupFinding::groupDirectoryMissing;
        result.error = ENOENT;
        return false;
    }
    return true;
}

// One group of the walk, with its readings; none when it has no limit.
bool readLimitedGroup(const std::string& dir, CgroupDiscovery& result, std::optional<LimitingCgroup>& limited,
                      std::optional<std::uint64_t>& leastSwapRoomBytes) {
    // False means a failure already recorded in result, and the walk must stop. True with limited
    // still empty means that the group was read and has no limit.
    const GroupLimit limit = readGroupLimit(dir, result.version);
    if (limit.problem) {
        return fail(result, limit.problem);
    }
    // Done before the return for unlimited groups, so that the list covers the limit files of each
    // group read, limited or not.
    result.pathLimitFiles.insert(result.pathLimitFiles.end(), limit.files, limit.files + limit.fileCount);
    if (result.version == CgroupVersion::v2) {
        const SwapRoom swap = readSwapRoom(dir);
        if (swap.problem) {
            return fail(result, swap.problem);
        }
        // Swap is charged to every group on the way up, so the least room on the path counts,
        // including that of a group without a memory limit. With 4 GiB free in the group and 1 GiB
        // in its parent, 1 GiB remains. The first value found is compared with itself.
        if (swap.roomBytes) {
            leastSwapRoomBytes = std::min(*swap.roomBytes, leastSwapRoomBytes.value_or(*swap.roomBytes));
        }
    }
    // The counters of an unlimited group are not needed, so they are not read and cannot make the
    // discovery fail.
    if (!limit.limitBytes) {
        return true;
    }
    const GroupCounters counters = readGroupCounters(dir, result.version);
    if (counters.problem) {
        return fail(result, counters.problem);
    }
    LimitingCgroup group;
    group.path = dir;
    group.version = result.version;
    group.limitBytes = *limit.limitBytes;
    group.limitSource = limit.source;
    group.usageBytes = counters.usageBytes;
    group.stat = counters.stat;
    limited = std::move(group);
    return true;
}

// v1: a limit above the mount's root, as the group's memory.stat shows it
// (hierarchical_memory_limit), where it is below every limit in sight: the
// top group in sight with that limit. None where no such limit is there.
bool readLimitAboveTheMount(CgroupDiscovery& result, std::optional<std::uint64_t> leastLimitInSightBytes,
                            std::optional<LimitingCgroup>& aboveTheMount) {
    const GroupCounters own = readGroupCounters(result.groupDirectory, result.version);
    if (own.problem) {
        return fail(result, own.problem);
    }
    const auto limitBytes = own.stat.hierarchicalLimitBytes;
    // Kept even when the limit is not used below, because hiddenParents and whyTheRoomIsUnknown
    // report it.
    result.hierarchicalLimitBytes = limitBytes;
    // The kernel's figure is the least limit from this group up, so it also covers the groups in
    // sight. With 2 GiB as the least limit in sight, a figure of 2 GiB adds nothing, while 1 GiB
    // can only come from a hidden parent.
    if (!limitBytes || (leastLimitInSightBytes && *leastLimitInSightBytes <= *limitBytes)) {
        return true;
    }
    const GroupCounters top =
        result.topDirectory == result.groupDirectory ? own : readGroupCounters(result.topDirectory, result.version);
    if (top.problem) {
        return fail(result, top.problem);
    }
    LimitingCgroup group;
    group.path = result.topDirectory;
    group.version = result.version;
    group.limitBytes = *limitBytes;
    group.limitSource = CgroupLimitSource::hierarchicalLimit;
    // The hidden parent's own usage cannot be read. The top group in sight gives the nearest
    // figure, which leaves out whatever the parent's other groups use, so the room worked out from
    // it is an upper bound.
    group.usageBytes = top.usageBytes;
    group.stat = top.stat;
    aboveTheMount = std::move(group);
    return true;
}

// The walk from the mount's root down to the group, keeping the limited group
// with the least safe headroom.
void walkToTheGroup(const std::string& filesystemRoot, const std::string& relativePath, CgroupDiscovery& result) {
    const std::string mountDir = joinPath(filesystemRoot, result.mountPoint);
    const auto components = pathComponents(relativePath);
    std::optional<std::uint64_t> tightestSafeBytes;
    std::optional<std::uint64_t> leastLimitBytes;
    std::optional<std::uint64_t> leastSwapRoomBytes;
    // depth counts down from the process's group to the mount's root. For "a/b" the directories
    // are mountDir/a/b at depth 2, mountDir/a at depth 1 and mountDir at depth 0.
    for (std::size_t depth = components.size() + 1; depth-- > 0;) {
        std::string dir = mountDir;
        for (std::size_t i = 0; i < depth; ++i) {
            dir = joinPath(dir, std::string(components[i]));
        }
        std::optional<LimitingCgroup> limited;
        if (!readLimitedGroup(dir, result, limited, leastSwapRoomBytes)) {
            return;
        }
        if (limited && result.version == CgroupVersion::v2) {
            std::string below = dir;
            // Goes from the limited group down to the process's group, asking at each level about
            // the siblings of the next component. For a limit on mountDir/a and the path "a/b/c"
            // it asks in mountDir/a beside b, then in mountDir/a/b beside c. For the process's own
            // group there is no level to ask about. The sum must be complete before
            // safeCgroupBytes is given the group.
            for (std::size_t i = depth; i < components.size(); ++i) {
                const Protection protection = readSiblingProtection(below, components[i]);
                if (protection.problem) {
                    fail(result, protection.problem);
                    return;
                }
                limited->protectedBytes += protection.protectedBytes;
                below = joinPath(below, std::string(components[i]));
            }
        }
        if (limited) {
            // The smallest limit is kept apart from the tightest group, as they can differ: a 4
            // GiB parent with 3.9 GiB of unreclaimable use leaves less room than a 1 GiB child
            // using 100 MiB. readLimitAboveTheMount compares limits with limits and needs this
            // one.
            leastLimitBytes = std::min(limited->limitBytes, leastLimitBytes.value_or(limited->limitBytes));
            const std::uint64_t safeBytes = safeCgroupBytes(*limited);
            // Strictly less, so on a tie the group nearest the process stays, as the walk reaches
            // it first.
            if (!tightestSafeBytes || safeBytes < *tightestSafeBytes) {
                tightestSafeBytes = safeBytes;
                result.limiting = std::move(limited);
            }
        }
    }
    // Only v1's memory.stat tells of a limit above the mount. For v2 the gap stays open, and
    // limitAboveUnknown reports it.
    if (result.version == CgroupVersion::v1 && result.parentsHidden) {
        std::optional<LimitingCgroup> aboveTheMount;
        if (!readLimitAboveTheMount(result, leastLimitBytes, aboveTheMount)) {
            return;
        }
        if (aboveTheMount && (!tightestSafeBytes || safeCgroupBytes(*aboveTheMount) < *tightestSafeBytes)) {
            result.limiting = std::move(aboveTheMount);
        }
    }
    // Reached only when every reading succeeded; the returns above leave the finding that fail()
    // recorded.
    result.finding = result.limiting ? CgroupFinding::limited : CgroupFinding::unlimited;
    if (result.limiting) {
        // This is the least swap room of the whole path, not that of the limiting group alone.
        // Under v1 no swap room is read, so it stays empty.
        result.limiting->swapRoomBytes = leastSwapRoomBytes;
    }
}

void discover(const std::string& procRoot, const std::string& filesystemRoot, CgroupDiscovery& result) {
    std::string relativePath;
    // The order matters: the mount is chosen by the version and path found first, and the walk
    // needs the mount point and relativePath found second. A false from either leaves its finding
    // as the final one.
    if (findProcessGroup(procRoot, result) && findGroupDirectory(procRoot, filesystemRoot, result, relativePath)) {
        walkToTheGroup(filesystemRoot, relativePath, result);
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
        // A limit above the mount was read from a line of memory.stat, so that is the file to
        // name.
        case CgroupLimitSource::hierarchicalLimit:
            return "memory.stat";
    }
    return "?";
}

// What the line says of the groups above the highest in sight.
std::string hiddenParents(const CgroupDiscovery& d) {
    if (!d.parentsHidden) {
        return "";
    }
    // Comes first because under v2 nothing bounds the hidden groups, whether or not a limit is in
    // sight; the v1 texts below can quote the kernel's figure instead.
    if (limitAboveUnknown(d)) {
        const std::string bound = d.limiting ? "this limit" : "the host's memory";
        return "; the groups above " + d.topDirectory +
               " are hidden (a cgroup namespace, or a mount of part of the tree): a limit there is unknown, so " +
               bound + " is only an upper bound, and the run gives back at the first sign of reclaim above (stalls in " +
               joinPath(d.topDirectory, "memory.pressure") +
               (d.limiting ? " while the group is far from this limit)" : ")");
    }
    if (d.version == CgroupVersion::v1) {
        if (d.limiting && d.limiting->limitSource == CgroupLimitSource::hierarchicalLimit) {
            return " (hierarchical_memory_limit: a group above the mount root, hidden here, whose usage beside "
                   "this one's is unknown)";
        }
        return "; the groups above " + d.topDirectory + " are hidden, and hierarchical_memory_limit shows " +
               (d.hierarchicalLimitBytes ? std::to_string(*d.hierarchicalLimitBytes) +
                                               " bytes as their least limit, which leaves more room"
                                         : std::string("no limit among them"));
    }
    return "; the groups above " + d.topDirectory + " are hidden (a cgroup namespace, or a mount of part of the tree)";
}
}  // namespace

bool limitAboveUnknown(const CgroupDiscovery& discovery) {
    // A limit in sight bounds the room; it says nothing of a tighter one above.
    const bool found = discovery.finding == CgroupFinding::unlimited || discovery.finding == CgroupFinding::limited;
    // v1 is left out because hierarchical_memory_limit covers the hidden groups there. Findings
    // other than these two give no room to qualify.
    return discovery.parentsHidden && found && discovery.version == CgroupVersion::v2;
}

std::string whyTheRoomIsUnknown(const CgroupDiscovery& d) {
    if (limitAboveUnknown(d)) {
        return "the groups above " + d.topDirectory +
               " are hidden and v2 shows none of their limits: the room is at most what is in sight, and a run "
               "gives back at the first stall in " +
               joinPath(d.topDirectory, "memory.pressure");
    }
    const bool found = d.finding == CgroupFinding::unlimited || d.finding == CgroupFinding::limited;
    // An empty string means that there is nothing to explain. Under v1 that includes hidden
    // parents among which the kernel reports no limit.
    if (d.version != CgroupVersion::v1 || !d.parentsHidden || !found || !d.hierarchicalLimitBytes) {
        return "";
    }
    return "the groups above " + d.topDirectory + " are hidden and a limit is set on the way up " +
           "(hierarchical_memory_limit " + std::to_string(*d.hierarchicalLimitBytes) +
           " bytes): what a hidden parent leaves beside its other groups is unknown, so the room is at most that "
           "limit less this group's usage, and a run gives back at the first fall of its group's cache";
}

CgroupDiscovery discoverMemoryCgroup(const std::string& procRoot, const std::string& filesystemRoot) {
    CgroupDiscovery result;
    try {
        discover(procRoot, filesystemRoot, result);
    } catch (...) {
        // An exception can leave the result half filled, so it is replaced whole. Whatever was
        // thrown is reported as ENOMEM, and failedPath is empty, which makes describeDiscovery
        // speak of "the cgroup files".
        result = CgroupDiscovery{};
        result.finding = CgroupFinding::unreadable;
        result.error = ENOMEM;
    }
    return result;
}

std::string describeDiscovery(const CgroupDiscovery& d) {
    // Built before the switch, though the mount fields are filled only once a mount is chosen. The
    // findings that end earlier therefore write their own text from the version and path.
    const std::string where = std::string(versionName(d.version)) + " group " + d.processPath + " (mounted at " +
                              d.mountPoint + ", mount root " + d.mountRoot + ")";
    switch (d.finding) {
        case CgroupFinding::noCgroups:
            return "no /proc/self/cgroup: the kernel has no cgroups; the host's memory counts";
        case CgroupFinding::noMemoryController:
            return d.parentsHidden ? "no memory controller mounted in this cgroup namespace; the host's memory counts, "
                                     "and a limit on the groups it hides is unknown"
                                   : "no memory controller mounted; the host's memory counts";
        case CgroupFinding::unlimited:
            return where + ": no limit from " + d.groupDirectory + " up to the mount root; the host's memory counts" +
                   hiddenParents(d);
        case CgroupFinding::limited:
            // limiting can be read without a test because walkToTheGroup sets this finding only
            // when it holds a group.
            return where + ": limited to " + std::to_string(d.limiting->limitBytes) + " bytes by " +
                   joinPath(d.limiting->path, limitFileName(d.limiting->limitSource)) + hiddenParents(d);
        case CgroupFinding::viewAboveNamespace:
            return std::string(versionName(d.version)) + " group " + d.processPath +
                   ": the cgroup namespace's view is above the mount root: group unknown; no reading";
        case CgroupFinding::notUnderAnyMount:
            return std::string(versionName(d.version)) + " group " + d.processPath +
                   " is under none of the memory controller's mounts; no reading";
        case CgroupFinding::groupNotMounted:
            return std::string(versionName(d.version)) + " group " + d.processPath +
                   ": no mount of the memory controller in sight (a chroot or sandbox without the cgroup tree); "
                   "its limit is unknown; no reading";
        case CgroupFinding::groupDirectoryMissing:
            // Two causes share this finding: a later mount over the path, which fills
            // coveringMountPoint, and a directory without cgroup.procs, which leaves it empty.
            if (!d.coveringMountPoint.empty()) {
                return where + ": " + d.groupDirectory + " is covered by a later mount on " + d.coveringMountPoint +
                       ", which shows something else there; no reading";
            }
            return where + ": " + d.groupDirectory + " is not a cgroup directory; no reading";
        case CgroupFinding::unreadable:
            // A file that was read but could not be parsed carries EINVAL, so it appears here as
            // an invalid argument and not as a failed read.
            return "cannot read " + (d.failedPath.empty() ? std::string("the cgroup files") : d.failedPath) + ": " +
                   std::strerror(d.error) + "; no reading";
    }
    return "?";
}

}  // namespace platform::memory
