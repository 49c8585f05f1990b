// Lock folders of the test process's own, so that no run a test starts ever
// waits for a purge of the machine (a timer's run, a frozen container's run),
// and none of the machine's runs waits for the tests.
//
// ramsweep takes its purge lock at fixed paths (/run, /dev/shm, /run/lock,
// else /tmp) and reads no setting that could move them. So a test process
// enters a mount namespace of its own before any test runs, with fresh,
// empty file systems at /run (for root, whose own lock lies there),
// /run/lock and /dev/shm, opened to users as the machine's are; everything
// it starts (ramsweep, ramsweep-plan, forked children) inherits them. The
// lock's paths and rules stay the machine's: a test of the lock still tests
// them, on files nobody else sees.
// /tmp stays shared: its file is taken only where /run/lock offers none, and
// the tests that make it so bind folders of their own over both. The tests'
// scratch files stay where they were.
#pragma once

#include <string>

namespace test_support {

// Enters the private namespace (another user than root in a user namespace
// of its own, mapped to itself); call before the process starts a thread.
// Empty on success, else why not: the tests then share the machine's lock
// folders, and purgeLockHolders() says when that stalls one.
std::string enterPrivateLockFolders();

// The processes other than this one that hold a purge lock file at the
// machine's paths, as this process sees them ("/run/lock/ramsweep.lock held
// by 4242 (ramsweep)"); empty when none. For the failure message of a test
// that waited for a run or an arena: a lock held elsewhere is the first
// thing to rule out.
std::string purgeLockHolders();

}  // namespace test_support
