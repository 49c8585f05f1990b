// Keeps a held purge lock on the files its paths name, for the whole hold.
//
// The shared lock files lie in sticky folders writable by all, where a file's
// owner may unlink it, or put another file in its place, while another run
// holds it: the next run would then create or open the new file and hold it
// too. So for as long as an arena lives, a thread of the lock's own looks at
// what each path names every kKeepInterval (a statx from the kernel's cache,
// no descriptor: a run short of descriptors needs every one), and where that
// changed takes every file a run starting now would take (creating a missing
// one at once). The run taking a file that changed moments ago waits kSettle
// before it locks it (purge_lock.cpp), far longer than the keeper needs to
// lock that file first: the second run then waits for this one. The keeper
// runs at the workers' priority, so that their touching does not starve it.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arena/purge_lock.h"
#include "arena/purge_lock_files.h"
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
    // What a path names, as far as a look without a descriptor tells.
    struct Named {
        int error = 0;  // statx's errno; 0 when something is there
        std::uint64_t mountId = 0;
        std::uint32_t deviceMajor = 0;
        std::uint32_t deviceMinor = 0;
        std::uint64_t inode = 0;
        std::uint32_t mode = 0;
        std::uint32_t uid = 0;
        bool operator==(const Named&) const = default;
    };
    static Named namedAt(const std::string& path);
    bool namesChanged();
    void keep();
    // False when a file could not be had now (another run holds it, or this
    // process was short of a descriptor): it is tried again at the next look.
    bool takeWhatThePathsNameNow();

    std::vector<KeptLock> locks_;
    // The thread's alone while it runs.
    std::vector<LockFile> held_;
    std::vector<Named> named_;  // one per path of locks_, in order
    std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    SizedThread thread_;  // last: started once the members above exist
};

}  // namespace platform
