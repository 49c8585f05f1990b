// What ramsweep-plan --run reports of one run of ramsweep: what the child did,
// as seen from outside it, and what it changed in the scope's memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "plan_report.h"

namespace plan {

// What the child run did, as seen from outside it.
struct RunOutcome {
    std::string executable;               // the ramsweep beside this program
    std::string startError;               // set when it could not be started
    bool exited = false;                  // it ended by exit, not by a signal
    int exitStatus = -1;                  // with exited
    int signalNumber = 0;                 // without exited
    double seconds = 0.0;                 // from start to end
    std::uint64_t peakResidentBytes = 0;  // the child's largest resident set (wait4)
    // drop_caches writes on the machine meanwhile (/proc/vmstat drop_pagecache),
    // by anybody; nullopt when a reading of the count failed.
    std::optional<std::uint64_t> hostCacheDrops = 0;
    std::vector<std::string> logLines;  // its standard error, line by line
};

// Who wrote drop_caches during the run, as far as can be told from outside:
// the count is the machine's, and a write by this run's disk-buffer way
// looks the same as another process's.
enum class CacheDropsBy {
    none,               // the count did not rise
    unknown,            // a reading of the count failed
    anotherProcess,     // the run could not have written it
    thisRunOrAnother,   // one write, which the run could have made
    thisRunAndAnother,  // more writes than the run's one
};

// What the run changed in the scope's memory: the cache of the limiting group
// (or of the host) and free memory, before and after.
struct Eviction {
    std::string scope;  // "group" or "host", as the cache was read
    std::optional<std::uint64_t> cacheBeforeBytes;
    std::optional<std::uint64_t> cacheAfterBytes;
    // Both known only when both readings of the cache are of the same scope.
    std::optional<std::uint64_t> evictedBytes;    // before - after, 0 when it grew
    std::optional<double> evictedShare;           // of the cache before; 0..1
    std::optional<std::int64_t> freeChangeBytes;  // free (F) after - before
    // Whether a user would notice: at least a tenth of the cache and at least
    // 16 MiB went.
    bool noticeable = false;
    // A group's memory.stat still lagged its usage before or after the run
    // when the wait for it ended: the cache figures may be behind.
    bool countsStale = false;
};

// How long the run waited for the purge lock, from its log lines: a run that
// waits 1 s or more says so, and names the holder where the kernel shows it.
struct LockWait {
    std::optional<double> seconds;  // nullopt: no wait of 1 s or more
    bool gaveUp = false;            // the wait ended without the lock
    std::optional<long> holderPid;
};

struct RunReport {
    PlanReport before;
    RunOutcome run;
    PlanReport after;
    CacheDropsBy cacheDropsBy = CacheDropsBy::none;
    Eviction eviction;
    LockWait lockWait;
    std::string way;       // which way worked: see inferWayTaken
    std::string wayBasis;  // what that was read from
};

}  // namespace plan
