// What ramsweep-plan reports, read through the same calls and demand rule as a
// run.
#include "plan_reading.h"

#include <cstring>

#include "arena/purge_lock.h"
#include "disk_buffers/disk_buffer_way.h"
#include "memory/cgroup_discovery.h"
#include "memory/file_text.h"
#include "memory/memory_counters.h"
#include "memory/memory_state.h"
#include "memory/state_reading.h"

using namespace platform;

namespace plan {

namespace {

// These names go out as group_finding in the JSON, so changing one changes what its readers see.
const char* findingName(memory::CgroupFinding finding) {
    switch (finding) {
        case memory::CgroupFinding::noCgroups:
            return "no cgroups";
        case memory::CgroupFinding::noMemoryController:
            return "no memory controller";
        case memory::CgroupFinding::unlimited:
            return "unlimited";
        case memory::CgroupFinding::limited:
            return "limited";
        case memory::CgroupFinding::viewAboveNamespace:
            return "view above namespace";
        case memory::CgroupFinding::notUnderAnyMount:
            return "not under any mount";
        case memory::CgroupFinding::groupNotMounted:
            return "group not mounted";
        case memory::CgroupFinding::groupDirectoryMissing:
            return "group directory missing";
        case memory::CgroupFinding::unreadable:
            break;
    }
    return "unreadable";
}

// The way the disk-buffer plug-in would take, chosen by the plug-in's own
// rule from the same discovery; and the cache of the scope it works on.
void readDiskBufferWay(PlanReport& report, const memory::CgroupDiscovery& discovery) {
    const disk_buffers::DiskBufferWayChoice choice =
        disk_buffers::chooseDiskBufferWay(discovery, disk_buffers::probeScope(discovery));
    report.diskBufferWay = {disk_buffers::diskBufferWayName(choice.way), choice.reason};
    // Both tests are needed: the finding says that a limit applies, and limiting must be there
    // before it is read. readLimitingGroup uses the same condition, so a group's cache goes with a
    // reported group.
    if (discovery.finding == memory::CgroupFinding::limited && discovery.limiting) {
        // The cache is the active and inactive file pages together: 300 MiB and 100 MiB give 400
        // MiB.
        report.cacheBytes = discovery.limiting->stat.activeFileBytes + discovery.limiting->stat.inactiveFileBytes;
        report.cacheScope = "group";
        return;
    }
    // Set before the file is read, so after a failed read the scope says "host" while cacheBytes
    // stays unset. Users of the report must test cacheBytes, not the scope.
    report.cacheScope = "host";
    const FileText meminfo = readFileText("/proc/meminfo");
    if (meminfo.error != 0) {
        return;
    }
    if (const auto host = memory::parseMeminfo(meminfo.text)) {
        report.cacheBytes = host->activeFileBytes + host->inactiveFileBytes;
    }
}

// The group whose limit the counts are bounded by, how it was found, or why
// there is none: the discovery a run makes, described as it describes it.
void readLimitingGroup(PlanReport& report) {
    const memory::CgroupDiscovery discovery = memory::discoverMemoryCgroup("/", "/");
    readDiskBufferWay(report, discovery);
    report.groupFinding = findingName(discovery.finding);
    report.roomUnknown = memory::whyTheRoomIsUnknown(discovery);
    if (discovery.finding != memory::CgroupFinding::limited || !discovery.limiting) {
        report.whyNoGroup = memory::describeDiscovery(discovery);
        return;
    }
    const memory::LimitingCgroup& cgroup = *discovery.limiting;
    std::string how = memory::describeDiscovery(discovery);
    // Read from counters that are current: the group's memory.stat may lag
    // its usage for a while after a purge, and the cache is taken from it.
    const memory::MemoryReading reading = memory::readCurrentMemoryState(memory::MemoryRoots{}, report.pageSizeBytes);
    if (reading.error == 0 && reading.state.cgroup && reading.state.cgroup->path == cgroup.path) {
        report.cacheBytes = reading.state.cgroup->stat.activeFileBytes + reading.state.cgroup->stat.inactiveFileBytes;
        report.countsStale = reading.countsStale;
    }
    if (reading.error == 0 && !reading.state.hostCountsApply) {
        how +=
            "; /proc/meminfo is the container's view (lxcfs or the like), not the kernel's: the group's counts "
            "alone, without the host's reserve";
    }
    report.group =
        LimitingGroup{cgroup.path, cgroup.version == memory::CgroupVersion::v1 ? "v1" : "v2", cgroup.limitBytes, how};
}

// neededToPress: whether a run that can have no file for this lock stays out
// (root's hold on the shared lock goes on without).
LockState lockStateOf(const PurgeLockProbe& probe, bool neededToPress) {
    LockState lock;
    lock.path = probe.path;
    switch (probe.state) {
        case PurgeLockProbe::State::free:
            lock.state = "free";
            return lock;
        case PurgeLockProbe::State::heldByAnother:
            lock.state = "held";
            lock.holderPid = probe.holderPid;
            if (probe.holderPid) {
                const FileText comm = readFileText("/proc/" + std::to_string(*probe.holderPid) + "/comm");
                lock.holderCommand = comm.error == 0 ? comm.text.substr(0, comm.text.find('\n')) : "";
            }
            return lock;
        case PurgeLockProbe::State::noLockFile:
            lock.state = "no lock file";
            lock.path.clear();
            return lock;
        case PurgeLockProbe::State::unusable:
            lock.state = "unusable";
            lock.detail = std::strerror(probe.error);
            lock.pressurePurgeCanRun = !neededToPress;
            return lock;
        case PurgeLockProbe::State::unknown:
            break;
    }
    lock.state = "unknown";
    lock.detail = std::strerror(probe.error);
    return lock;
}

void readLockStates(PlanReport& report) {
    const std::vector<PurgeLockLook> looks = probePurgeLocks();
    const PurgeLockLook& deciding = decidingLook(looks);
    report.lock = lockStateOf(deciding.probe, deciding.neededToPress);
    for (const PurgeLockLook& look : looks) {
        // A single lock is called "own" whatever its rootsOwn says; the flag only tells several
        // apart.
        const std::string name = looks.size() == 1 ? "own" : look.rootsOwn ? "root's own" : "shared";
        report.locks.push_back({name, lockStateOf(look.probe, look.neededToPress)});
    }
}

}  // namespace

PlanReport readPlanReport() {
    PlanReport report;
    report.programVersion = RAMSWEEP_VERSION;

    vm_size_t pageSize = 0;
    // On failure pageSizeBytes keeps its initial value.
    if (host_page_size(mach_host_self(), &pageSize) == KERN_SUCCESS) {
        report.pageSizeBytes = pageSize;
    }

    // The snapshot a run takes first, and from it what the pressure purge asks for.
    PhysMemoryInfo info{};
    // The page size is tested because the counts are divided by it.
    if (GetPhysMemoryInfo(&info) == 0 && report.pageSizeBytes != 0) {
        // Whole pages only: 10000 bytes in pages of 4096 count as 2.
        report.counts = PageCounts{info.freeBytes / report.pageSizeBytes, info.inactiveBytes / report.pageSizeBytes,
                                   info.activeBytes / report.pageSizeBytes, info.wiredBytes / report.pageSizeBytes};
        // The band and the demand come from the same two figures of one snapshot, so the printed
        // rule fits the printed demand.
        report.band = zoneAllocDemandBand(info.freeBytes, info.inactiveBytes);
        report.demandBytes = zoneAllocDemandBytes(info.freeBytes, info.inactiveBytes);
        // The subtraction is unsigned and relies on the demand being at least free memory, as in
        // each rule bandDemand names. With 400 MiB free and 600 MiB inactive, 550 - 400 leaves 150
        // MiB; when the demand is free memory alone, the result is 0.
        report.evictionBytes = report.demandBytes - info.freeBytes;
    } else {
        report.snapshotError = "the memory snapshot failed (the line above says why)";
    }
    // Outside the test for counts, because both outputs show the workers even when the snapshot
    // failed.
    report.workerCount = zoneAllocWorkerCount(processorCount());
    if (report.counts) {
        report.pagesPerWorker = zoneAllocPagesPerWorker(report.demandBytes, report.workerCount);
    }

    // Needs pageSizeBytes, so it must stay after the page size is read.
    readLimitingGroup(report);
    readLockStates(report);
    return report;
}

}  // namespace plan
