// Runs a piece of the test inside a memory cgroup: in a forked child that is
// moved into the group before it does anything, so that everything it touches
// is charged there.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "memory_cgroup.h"

namespace test_support {

struct ChildOutcome {
    bool exited = false;       // false: killed by a signal, or never started
    int exitCode = -1;
    int signalNumber = 0;
    bool timedOut = false;     // killed by the runner after the deadline
    std::string purgeLockHolders;  // with timedOut: who held a purge lock then (private_lock_folders.h)
    std::string report;        // what the body returned
    std::string setupError;    // why the child could not be started or moved

    // True when the body ran to its end and returned an empty report.
    bool passed() const { return exited && exitCode == 0 && report.empty() && setupError.empty(); }
    // "exit 0", "signal 9 (timed out)" and the report, for failure messages.
    std::string describe() const;
};

// Forks; the parent moves the child into the group, then lets it run body.
// The child ends with _exit(0) after body, passing body's text back (by
// convention empty for success, a description of what went wrong otherwise,
// or measurements for the parent to read). The child is killed after the timeout.
// Call it while the test process has a single thread: a forked child gets only
// the calling thread, so a lock another thread held would stay locked there.
// A body's bound: what the bodies do (an arena filled in a group of at most a
// GiB, readings of the group) takes seconds at most under the sanitizers, and
// no arena waits for a purge of the machine (private_lock_folders.h). A body
// still running then is stuck; the outcome says who held a purge lock.
inline constexpr std::chrono::seconds kBodyBound{60};

ChildOutcome runInCgroup(const MemoryCgroup& group, const std::function<std::string()>& body,
                         std::chrono::milliseconds timeout = kBodyBound);

}  // namespace test_support
