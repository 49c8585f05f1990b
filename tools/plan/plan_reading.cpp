#include "plan_reading.h"

#include <cstring>

#include "memory_state.h"
#include "purge_lock.h"

using namespace platform;

namespace plan {

namespace {

// The group whose limit the counts are bounded by, or why there is none.
void readLimitingGroup(std::uint64_t pageSizeBytes, PlanReport& report) {
    const memory::MemoryReading reading = memory::readMemoryState(memory::MemoryRoots{}, pageSizeBytes);
    if (reading.error != 0) {
        report.whyNoGroup = std::string("the memory files could not be read: ") + std::strerror(reading.error);
        return;
    }
    if (!reading.state.cgroup) {
        report.whyNoGroup = "no memory cgroup of this process has a limit: the host's memory applies";
        return;
    }
    const memory::LimitingCgroup& cgroup = *reading.state.cgroup;
    report.group = LimitingGroup{cgroup.path, cgroup.version == memory::CgroupVersion::v1 ? "v1" : "v2",
                                 cgroup.limitBytes, ""};
}

LockState readLockState() {
    const PurgeLockProbe probe = probePurgeLock();
    switch (probe.state) {
    case PurgeLockProbe::State::free:
        return {"free", probe.path, ""};
    case PurgeLockProbe::State::heldByAnother:
        return {"held", probe.path, ""};
    case PurgeLockProbe::State::noLockFile:
        return {"no lock file", "", ""};
    case PurgeLockProbe::State::unknown:
        break;
    }
    return {"unknown", probe.path, std::strerror(probe.error)};
}

}  // namespace

PlanReport readPlanReport() {
    PlanReport report;
    report.programVersion = RAMSWEEP_VERSION;

    vm_size_t pageSize = 0;
    if (host_page_size(mach_host_self(), &pageSize) == KERN_SUCCESS) {
        report.pageSizeBytes = pageSize;
    }

    // The snapshot a run takes first, and from it what the pressure purge asks for.
    PhysMemoryInfo info{};
    if (GetPhysMemoryInfo(&info) == 0 && report.pageSizeBytes != 0) {
        report.counts = PageCounts{info.freeBytes / report.pageSizeBytes, info.inactiveBytes / report.pageSizeBytes,
                                   info.activeBytes / report.pageSizeBytes, info.wiredBytes / report.pageSizeBytes};
        report.band = zoneAllocDemandBand(info.freeBytes, info.inactiveBytes);
        report.demandBytes = zoneAllocDemandBytes(info.freeBytes, info.inactiveBytes);
    } else {
        report.snapshotError = "the memory snapshot failed (the line above says why)";
    }
    report.workerCount = zoneAllocWorkerCount(processorCount());
    if (report.counts) {
        report.pagesPerWorker = zoneAllocPagesPerWorker(report.demandBytes, report.workerCount);
    }

    readLimitingGroup(report.pageSizeBytes, report);
    report.lock = readLockState();
    return report;
}

}  // namespace plan
