// The disk-buffer plug-in's choice of way (host-wide drop, group reclaim,
// none), and why.
#include "disk_buffer_way.h"

#include <fcntl.h>

#include <cerrno>

#include "io/unique_fd.h"
#include "memory/file_text.h"
#include "memory/cgroup_namespace.h"

namespace platform::disk_buffers {

namespace {

using memory::CgroupFinding;
using memory::CgroupVersion;

DiskBufferWayChoice hostWide(std::string reason) {
    return {DiskBufferWay::hostWideDrop, "", std::move(reason)};
}

DiskBufferWayChoice noWay(std::string reason) {
    return {DiskBufferWay::none, "", std::move(reason)};
}

// The discovery failed, so the scope is unknown. The whole machine is only
// certainly the scope where the process sits in the root group of the
// kernel's own cgroup tree: every other case may be a container or a slice
// whose user chose a limit that the reading could not see.
DiskBufferWayChoice unknownScope(const ScopeProbes& probes) {
    if (probes.initialCgroupNamespace && probes.rootGroup) {
        return hostWide("the limiting group could not be read, but this process is in the host's root group");
    }
    return noWay("the limiting group could not be read, and this process may be confined: no cache is dropped");
}

}  // namespace

DiskBufferWayChoice chooseDiskBufferWay(const memory::CgroupDiscovery& discovery, const ScopeProbes& probes) {
    switch (discovery.finding) {
        case CgroupFinding::noCgroups:
            return hostWide("no cgroups: the whole machine is the scope");
        case CgroupFinding::noMemoryController:
        case CgroupFinding::unlimited:
            // A group below others it cannot see (a cgroup namespace, a mount
            // of part of the tree) cannot be placed: the machine is not
            // known to be its scope.
            if (discovery.parentsHidden) {
                return noWay(
                    "no limit in sight, but the groups above this one are hidden: the scope is unknown, "
                    "and no cache is dropped");
            }
            return hostWide(discovery.finding == CgroupFinding::unlimited
                                ? "no memory limit applies: the whole machine is the scope"
                                : "no memory controller: the whole machine is the scope");
        case CgroupFinding::limited:
            break;
        case CgroupFinding::viewAboveNamespace:
        case CgroupFinding::notUnderAnyMount:
        case CgroupFinding::groupNotMounted:
        case CgroupFinding::groupDirectoryMissing:
        case CgroupFinding::unreadable:
            return unknownScope(probes);
    }
    if (!discovery.limiting) {
        return unknownScope(probes);
    }
    const memory::LimitingCgroup& group = *discovery.limiting;
    if (group.version == CgroupVersion::v1) {
        // v1's only group-wide reclaim, memory.force_empty, takes anonymous
        // memory too, pushing it to swap.
        return noWay("cgroup v1 limits this run, and v1 cannot reclaim one group's cache alone");
    }
    if (!probes.reclaimWritable) {
        return noWay(
            "this run's group's memory.reclaim is missing or not writable (Linux 5.19 or later, "
            "and the right to write it)");
    }
    // The run's own group, also where the limit is a parent's: a parent's
    // reclaim would take the cache of every other session or container below it.
    return {DiskBufferWay::groupReclaim, discovery.groupDirectory,
            "a limit applies: this run's own group's file cache"};
}

ScopeProbes probeScope(const memory::CgroupDiscovery& discovery) {
    ScopeProbes probes;
    // The discovery's own answers, read once: the way and the reading never
    // disagree on where the process is.
    probes.initialCgroupNamespace = discovery.cgroupNamespace == memory::CgroupNamespace::initial;
    probes.rootGroup = discovery.rootGroup;

    if (discovery.finding == CgroupFinding::limited && discovery.limiting &&
        discovery.limiting->version == CgroupVersion::v2) {
        // Opened, never written: the kernel checks the right to write at open.
        const io::UniqueFd reclaim(
            ::open(joinPath(discovery.groupDirectory, "memory.reclaim").c_str(), O_WRONLY | O_CLOEXEC));
        probes.reclaimWritable = static_cast<bool>(reclaim);
    }
    return probes;
}

const char* diskBufferWayName(DiskBufferWay way) {
    switch (way) {
        case DiskBufferWay::hostWideDrop:
            return "host-wide drop";
        case DiskBufferWay::groupReclaim:
            return "group reclaim";
        case DiskBufferWay::none:
            break;
    }
    return "none";
}

}  // namespace platform::disk_buffers
