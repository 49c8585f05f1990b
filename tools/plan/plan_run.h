// ramsweep-plan --run: one run of the installed ramsweep, with what it found
// before and after. The only part of ramsweep-plan that changes anything,
// and only by running ramsweep itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plan_report.h"

namespace plan {

// What the child run did, as seen from outside it.
struct RunOutcome {
    std::string executable;   // the ramsweep beside this program
    std::string startError;   // set when it could not be started
    bool exited = false;      // it ended by exit, not by a signal
    int exitStatus = -1;      // with exited
    int signalNumber = 0;     // without exited
    double seconds = 0.0;     // from start to end
    std::uint64_t peakResidentBytes = 0;    // the child's largest resident set (wait4)
    std::uint64_t hostCacheDrops = 0;       // drop_caches writes meanwhile (/proc/vmstat drop_pagecache)
    std::vector<std::string> logLines;      // its standard error, line by line
};

struct RunReport {
    PlanReport before;
    RunOutcome run;
    PlanReport after;
    std::string way;       // which way worked: see inferWayTaken
    std::string wayBasis;  // what that was read from
};

// Which way worked, read from outside: the exit status, the log lines, the
// child's peak resident set (the pressure purge touches its demand), the
// machine's drop_caches count and the scope's cache before and after.
// Returns the way and, through basis, what it was read from.
std::string inferWayTaken(const PlanReport& before, const RunOutcome& run, const PlanReport& after,
                          std::string& basis);

// Reads, runs the ramsweep beside this program once, reads again.
RunReport runOnceAndReport();

std::string formatRunText(const RunReport& report);
std::string formatRunJson(const RunReport& report);

}  // namespace plan
