// What a run of ramsweep would do now, as ramsweep-plan reports it: plain
// numbers and texts, read from the system by plan_reading.h and turned into
// text or JSON by plan_format.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ramsweep.h"

namespace plan {

// The four counts as host_statistics reports them, in pages.
struct PageCounts {
    std::uint64_t free = 0;
    std::uint64_t inactive = 0;
    std::uint64_t active = 0;
    std::uint64_t wired = 0;
};

// The memory cgroup whose limit applies, when one does.
struct LimitingGroup {
    std::string path;     // its directory in the cgroup tree
    std::string version;  // "v1" or "v2"
    std::uint64_t limitBytes = 0;
    std::string howFound;  // how the group was chosen; empty when not known
};

// Whether a purge started now would wait for another, or not press at all.
struct LockState {
    LockState() = default;
    LockState(std::string stateName, std::string lockPath, std::string why, bool canRun = true)
        : state(std::move(stateName)), path(std::move(lockPath)), detail(std::move(why)), pressurePurgeCanRun(canRun) {}

    std::string state;   // "free", "held", "no lock file", "unusable" or "unknown"
    std::string path;    // the lock file looked at; empty when none exists
    std::string detail;  // why unknown or unusable; empty otherwise
    // False when no lock file can be had: the pressure purge then does not start.
    bool pressurePurgeCanRun = true;
    // With "held": the holder's pid where the kernel shows it, and its command.
    std::optional<long> holderPid;
    std::string holderCommand;
};

// The disk-buffer way a run would take if the pressure purge failed.
struct DiskBufferWayState {
    std::string way;     // "host-wide drop", "group reclaim" or "none"
    std::string reason;  // why, one line
};

struct PlanReport {
    std::string programVersion;
    std::uint64_t pageSizeBytes = 0;
    // nullopt when the snapshot failed: the pressure purge would fail at once.
    std::optional<PageCounts> counts;
    std::string snapshotError;  // set when counts is nullopt

    // How the search for the limiting group ended: "limited", "unlimited",
    // "no memory controller", ... (one word group per outcome).
    std::string groupFinding;
    std::optional<LimitingGroup> group;
    std::string whyNoGroup;  // set when group is nullopt
    // Set where a limit above the groups in sight may bind: why free memory
    // (F) is only an upper bound of the room.
    std::string roomUnknown;

    // Meaningful only with counts.
    DemandBand band = DemandBand::inactiveAtMostFree;
    std::uint64_t demandBytes = 0;
    // The part of the demand beyond free memory: the most the kernel has to
    // evict to supply it (0, I/4, I/2 or I by the band).
    std::uint64_t evictionBytes = 0;
    std::uint64_t workerCount = 0;
    std::uint64_t pagesPerWorker = 0;

    // The lock that decides what a run started now does.
    LockState lock;
    // Every purge lock a run takes, in the order it takes them: one for a
    // user; for root its own and then the one shared with every user's purge,
    // so that root's runs and users' runs never press at once.
    struct NamedLock {
        std::string name;  // "own" (one lock only), "root's own" or "shared"
        LockState state;
    };
    std::vector<NamedLock> locks;
    DiskBufferWayState diskBufferWay;

    // The file cache (active + inactive file pages) of the limiting group,
    // or of the host where none limits; nullopt when it could not be read.
    std::optional<std::uint64_t> cacheBytes;
    std::string cacheScope;  // "group" or "host"
    // The group's counters still lagged its usage after the wait for them
    // (state_reading.h's readCurrentMemoryState): the counts may be behind.
    bool countsStale = false;
};

}  // namespace plan
