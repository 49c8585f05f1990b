// Keeps a held purge lock on the files its paths name, for the whole hold.
//
// The shared lock files lie in sticky folders writable by all, where a file's
// owner may unlink it, or put another file in its place, while another run
// holds it: the next run would then create or open the new file and hold it
// too. So for as long as an arena lives, a thread of the lock's own looks at
// the paths whenever their folders change (inotify), and at least every
// kKeepInterval, and takes every file a run starting now would take (creating
// a missing one at once). The run taking a file that changed moments ago
// waits kSettle before it locks it (purge_lock.cpp), far longer than the
// keeper needs to lock that file first: the second run then waits for this one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arena/purge_lock.h"
#include "arena/purge_lock_files.h"
#include "io/unique_fd.h"
#include "threads/sized_thread.h"

namespace platform {

inline constexpr auto kKeepInterval = std::chrono::milliseconds(10);
inline constexpr auto kSettle = std::chrono::milliseconds(150);

// One lock's paths and rule, copied: the keeper outlives the caller's span.
struct KeptLock {
    std::vector<std::string> paths;
    bool ownersOnly = false;
    bool sharedByRoot = false;
};

class LockKeeper {
public:
    // Takes over the held files and starts keeping locks; null when no thread
    // could be started (the files are then closed: a hold that cannot be kept
    // is not had).
    static std::unique_ptr<LockKeeper> start(std::vector<KeptLock> locks, std::vector<LockFile> held);
    // Stops the thread, then closes the files, which lets every flock go.
    ~LockKeeper();
    LockKeeper(const LockKeeper&) = delete;
    LockKeeper& operator=(const LockKeeper&) = delete;

private:
    LockKeeper(std::vector<KeptLock> locks, std::vector<LockFile> held);
    void keep();
    void takeWhatThePathsNameNow();

    std::vector<KeptLock> locks_;
    std::vector<LockFile> held_;  // the thread's alone while it runs
    io::UniqueFd stopRead_;
    io::UniqueFd stopWrite_;  // closed to stop the thread
    io::UniqueFd changes_;    // inotify on the paths' folders; may be invalid
    SizedThread thread_;
};

}  // namespace platform
