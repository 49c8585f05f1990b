// What one run of ramsweep did, read from outside it: who wrote drop_caches
// meanwhile, what went from the scope's cache, and which way worked.
#pragma once

#include <string>
#include <string_view>

#include "run_report.h"

namespace plan {

// Below both, a user would not notice the run: a tenth of the cache, 16 MiB.
inline constexpr double kNoticeableShare = 0.1;
inline constexpr std::uint64_t kNoticeableBytes = 16u << 20;

// "none", "unknown", "another process", "this run or another process",
// "this run and another process".
std::string_view cacheDropsByName(CacheDropsBy by);

// Whose the machine's drop_caches writes during the run can have been. The
// run's disk-buffer way writes once, and only where the plan before the run
// names the host-wide drop, its pressure purge did not take its demand (a
// purge that did ends the run), the way did not log its failure, and the run
// ended by exit 0 or by a signal. Any other write is another process's.
CacheDropsBy attributeCacheDrops(const PlanReport& before, const RunOutcome& run);

// The scope's cache and free memory before and after; evicted figures only
// when both readings are of the same scope (the same group, or the host).
Eviction measureEviction(const PlanReport& before, const PlanReport& after);

// Which way worked, read from outside: the exit status, the log lines, the
// child's peak resident set (the pressure purge touches its demand), the
// drop_caches writes the run can have made, and the scope's cache before and
// after. Returns the way and, through basis, what it was read from.
std::string inferWayTaken(const PlanReport& before, const RunOutcome& run, const PlanReport& after, std::string& basis);

// The wait for the purge lock that the run's log lines tell.
LockWait readLockWait(const RunOutcome& run);

// Reads what the run did: its drops, its eviction and its way.
void readRunEffect(RunReport& report);

}  // namespace plan
