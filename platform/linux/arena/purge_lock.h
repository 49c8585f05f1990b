// One pressure purge at a time on a machine, whoever runs it.
//
// Two arenas filled at the same moment each read the same free memory and each
// take all of it; without swap, the memory cgroup's or the kernel's OOM killer
// then has to step in. So an arena holds an exclusive lock on a well-known
// file for its whole life, taken before it reads the memory it may use, and a
// second ramsweep waits until the first arena is gone.
//
// Every user's purge takes the shared lock, in a file any user may create.
// Root takes a lock of its own first, in a file no other user can open, and
// then the shared one too, within the same wait: root's timer run and a user's
// run wait for each other, and a file another user planted can stall root's
// purge only for that wait, never for ever, and is never written. Once root
// holds the shared lock it lets its own go (the shared one keeps out every
// other run, root's too); where no shared file can be had, it keeps its own.
//
// The shared files lie in sticky folders open to all, where a file's owner
// may unlink it, or put another in its place, while another run holds it. So
// a run that holds the lock keeps it on whatever its paths name for the whole
// hold (purge_lock_keeper.h), and a run taking a file looks again once it
// holds it: a path that no longer names the file locked through it is taken
// again. A wait of a second or more is told in a log line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "io/unique_fd.h"

namespace platform {

// Where a purge looks for one lock file, and whose file it accepts there.
struct PurgeLockFiles {
    std::span<const char* const> paths;  // tried in order
    // Root's own lock: only a file of the running user's own that no one else
    // may write, created readable by the owner alone, so that no other user
    // can open it, hold it and stall the purge. Without it, any regular file
    // is shared by all users.
    bool ownersOnly = false;
    // Root's hold on the shared lock, which it takes on top of its own. Where
    // no path offers a file, root goes on with its own lock alone: no other
    // user's run can take the shared one there either. Where the first file
    // it can open or create is not readable by all (another user made it
    // readable by its owner alone), it also takes every later path's file,
    // creating it where missing: other users' runs pass over the first and
    // take the next, which root's run then holds or waits for.
    bool sharedByRoot = false;
};

// Root's own lock files: /run, else /dev/shm (a read-only /run), owner's rule.
PurgeLockFiles rootsLockFiles();
// The lock files every user's purge shares: /run/lock, else /tmp.
PurgeLockFiles sharedLockFiles();
// The locks a purge by the running user takes, in the order it takes them:
// root's own then the shared one for root, the shared one for anyone else.
std::vector<PurgeLockFiles> purgeLocksOfThisUser();

class PurgeLock {
public:
    // Takes purgeLocksOfThisUser(), waiting while another process holds one,
    // for kMaxWait in all at most; a shared file changed less than kSettle
    // ago is locked only once that time is out. The arenas of one process share the
    // process's hold, which a keeper thread keeps on the paths until the last
    // of them goes; a hold whose keeper cannot start is not had.
    PurgeLock();
    // The same at other paths: the seams the lock's tests take, so that they
    // never contend for the machine's lock.
    explicit PurgeLock(const PurgeLockFiles& files);
    explicit PurgeLock(std::span<const PurgeLockFiles> locks);
    ~PurgeLock();
    PurgeLock(PurgeLock&& other) noexcept;
    PurgeLock& operator=(PurgeLock&&) = delete;
    PurgeLock(const PurgeLock&) = delete;
    PurgeLock& operator=(const PurgeLock&) = delete;

    // False when another process kept one of the locks for the whole wait,
    // and when a lock that must be had cannot be (no path offers a file: a
    // read-only folder, something other than a regular file planted at every
    // path; flock refused): the purge must not start, since another run may
    // be pressing where this one cannot see it.
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// The lines a run that waits kWaitWorthALine (1 s) or more for the lock
// writes: the first when that time has passed (with the holder's pid where
// the kernel shows it), the second when the wait ends. ramsweep-plan --run
// reads the wait from them; a run that takes the lock sooner writes neither.
inline constexpr const char kLockWaitTag[] = "[PurgeLock] ";
inline constexpr const char kLockWaitingText[] = "waiting for the purge lock ";
inline constexpr const char kLockHeldByText[] = ", held by process ";
inline constexpr const char kLockTakenText[] = "took the purge lock after waiting ";
inline constexpr const char kLockGaveUpText[] = "gave up waiting for the purge lock after ";

// Opens the lock file at path read-only, non-blocking and close-on-exec,
// following no symbolic link (ELOOP) and entering no file system mounted
// over the name (EXDEV: a mount there was put by somebody, and a FUSE one
// could hold every open and flock for ever). create: O_CREAT | O_EXCL with
// mode, made exactly mode whatever the umask (a shared file readable by its
// owner alone would send other users' runs to another file). An invalid
// descriptor with errno on failure.
io::UniqueFd openLockPath(const char* path, bool create, mode_t mode);

// What a look at the lock saw, for a report of what a run would do.
struct PurgeLockProbe {
    enum class State {
        free,           // a lock file exists and nobody holds it
        heldByAnother,  // a purge is running: a new one would wait for it
        noLockFile,     // none of the files exists yet: nobody holds the lock
        unknown,        // a file exists but could not be opened or locked (error)
        // No path offers a lock file a purge would take (a symlink, another
        // user's file, something other than a file planted at each, or a
        // folder it cannot create one in): a run will not press at all,
        // unless the lock is root's shared one (PurgeLockFiles::sharedByRoot).
        unusable,
    };
    State state = State::noLockFile;
    std::string path;  // the file looked at; empty with noLockFile
    int error = 0;     // the errno behind unknown
    // With heldByAnother, the holder's pid where the kernel shows it (/proc/locks).
    std::optional<long> holderPid;
};

// Whether a file, opened at a lock path, may serve as the lock: a regular
// file (anything else at the path was put there by somebody else), under the
// owner's rule one of the running user's own that nobody else may write.
bool isUsableLockFile(const struct stat& status, bool ownersOnly);

// Whether another process holds the lock right now, without ever creating a
// lock file and without waiting. The paths are tried as a purge tries them:
// one that a purge would pass over (a symlink, a mount, a file it refuses)
// sends the look on to the next; the first usable file is opened read-only
// and a shared lock is tried without blocking, then let go at once; a missing
// file in a folder where it could be created ends the look (noLockFile).
// unusable, with the first path and its errno, when no path would do. With
// sharedByRoot, a later path's file that a purge would take too (the first
// is not readable by all) is looked at as well, and one held there is what
// the look reports.
PurgeLockProbe probePurgeLock(const PurgeLockFiles& files);
// The same under the running user's first rule (root's owner rule for root).
PurgeLockProbe probePurgeLock(std::span<const char* const> paths);

// One look per lock of purgeLocksOfThisUser(), in the same order.
struct PurgeLockLook {
    bool rootsOwn = false;  // root's own lock; else the one every user's purge shares
    // Whether a run that finds no usable file (unusable) for this lock stays
    // out; root's hold on the shared lock goes on without (sharedByRoot).
    bool neededToPress = true;
    PurgeLockProbe probe;
};
std::vector<PurgeLockLook> probePurgeLocks();

// Of the looks of probePurgeLocks() (never empty), the one that decides what
// a run started now would do: the first lock another process holds, or that
// a run needs and cannot have; else the first lock's look.
const PurgeLockLook& decidingLook(const std::vector<PurgeLockLook>& looks);

}  // namespace platform
