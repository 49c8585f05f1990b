// One pressure purge at a time on a machine.
//
// Two arenas filled at the same moment each read the same free memory and each
// take all of it; without swap, the memory cgroup's or the kernel's OOM killer
// then has to step in. So an arena holds an exclusive lock on one well-known
// file for its whole life, taken before it reads the memory it may use, and a
// second ramsweep waits until the first arena is gone.
#pragma once

#include <span>
#include <sys/stat.h>
#include <string>

namespace platform {

// The lock files a purge by the running user takes, in the order it tries them.
std::span<const char* const> purgeLockPaths();

// Where a purge looks for its lock file, and whose file it accepts there.
struct PurgeLockFiles {
    std::span<const char* const> paths;  // tried in order
    // Root's rule: only a file of the running user's own that no one else may
    // write, created readable by the owner alone, so that no other user can
    // open it, hold it and stall the purge. Without it, any regular file is
    // shared by all users.
    bool ownersOnly = false;
};

// The running user's: root's files with root's rule, or the shared ones.
PurgeLockFiles purgeLockFiles();

class PurgeLock {
public:
    // Waits while another process holds the lock, for kMaxWait at most. The
    // arenas of one process share the process's hold.
    PurgeLock();
    // The same at other paths: the seam the lock's tests take, so that they
    // never contend for the machine's lock.
    explicit PurgeLock(const PurgeLockFiles& files);
    ~PurgeLock();
    PurgeLock(PurgeLock&& other) noexcept;
    PurgeLock& operator=(PurgeLock&&) = delete;
    PurgeLock(const PurgeLock&) = delete;
    PurgeLock& operator=(const PurgeLock&) = delete;

    // False when another process kept the lock for the whole wait, and when
    // no lock file can be had (a read-only folder, something other than a
    // regular file planted at every path, flock refused): the purge must not
    // start, since another run may be pressing where this one cannot see it.
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// What a look at the lock saw, for a report of what a run would do.
struct PurgeLockProbe {
    enum class State {
        free,           // a lock file exists and nobody holds it
        heldByAnother,  // a purge is running: a new one would wait for it
        noLockFile,     // none of the files exists yet: nobody holds the lock
        unknown,        // a file exists but could not be opened or locked (error)
        // No path offers a lock file a purge would take (a symlink, another
        // user's file, something other than a file planted at each, or a
        // folder it cannot create one in): a run will not press at all.
        unusable,
    };
    State state = State::noLockFile;
    std::string path;  // the file looked at; empty with noLockFile
    int error = 0;     // the errno behind unknown
};

// Whether a file, opened at a lock path, may serve as the lock: a regular
// file (anything else at the path was put there by somebody else), under the
// owner's rule one of the running user's own that nobody else may write.
bool isUsableLockFile(const struct stat& status, bool ownersOnly);

// Whether another process holds the lock right now, without ever creating a
// lock file and without waiting. The paths are tried as a purge tries them:
// one that a purge would pass over (a symlink, a file it refuses) sends the
// look on to the next; the first usable file is opened read-only and a
// shared lock is tried without blocking, then let go at once; a missing file
// in a folder where it could be created ends the look (noLockFile).
// unusable, with the first path and its errno, when no path would do.
PurgeLockProbe probePurgeLock(std::span<const char* const> paths);
// The same for the running user's lock files (purgeLockPaths).
PurgeLockProbe probePurgeLock();

}  // namespace platform
