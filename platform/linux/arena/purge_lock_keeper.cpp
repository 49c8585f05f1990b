/*
 * Holds a set of locked files and widens it whenever a lock path comes to name something else. The
 * constructor notes what each path names before the thread starts; keep() then repeats that look
 * every kKeepInterval and, on a change, locks what a starting run would take. Files are only added
 * to held_ during the hold, so a file that lost its name stays locked until the object goes.
 * mutex_ guards stopping_ alone: held_ and named_ belong to the running thread.
 */
#include "arena/purge_lock_keeper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform.h"

namespace platform {

LockKeeper::LockKeeper(std::vector<KeptLock> locks, std::vector<LockFile> held)
    : locks_(std::move(locks)), held_(std::move(held)) {
    for (const KeptLock& lock : locks_) {
        for (const std::string& path : lock.paths) {
            named_.push_back(namedAt(path));
        }
    }
}

std::unique_ptr<LockKeeper> LockKeeper::start(std::vector<KeptLock> locks, std::vector<LockFile> held) {
    std::unique_ptr<LockKeeper> keeper(new (std::nothrow) LockKeeper(std::move(locks), std::move(held)));
    if (!keeper) {
        return nullptr;
    }
    LockKeeper* self = keeper.get();
    if (!keeper->thread_.start([self] { self->keep(); })) {
        return nullptr;
    }
    return keeper;
}

LockKeeper::~LockKeeper() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopRequested_.notify_all();
    thread_.join();
}

// From the kernel's cache alone (AT_STATX_DONT_SYNC), following no link: no
// request reaches a file system mounted over the name, whose daemon may never
// answer.
LockKeeper::Named LockKeeper::namedAt(const std::string& path) {
    struct statx status {};
    constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, kWanted, &status) != 0) {
        // A failed look must never carry error 0, or it would compare as a file found there.
        return Named{errno == 0 ? EIO : errno};
    }
    return Named{0, status.stx_mnt_id, status.stx_dev_major, status.stx_dev_minor, status.stx_ino, status.stx_mode,
                 status.stx_uid};
}

bool LockKeeper::namesChanged() {
    bool changed = false;
    std::size_t at = 0;
    for (const KeptLock& lock : locks_) {
        for (const std::string& path : lock.paths) {
            const Named now = namedAt(path);
            // A new mode or owner on the same inode counts as a change too, as does a path that
            // starts or stops failing.
            if (!(now == named_[at])) {
                named_[at] = now;
                changed = true;
            }
            ++at;
        }
    }
    return changed;
}

void LockKeeper::keep() {
    (void)setThreadPriority(1.0);
    std::unique_lock lock(mutex_);
    // A file that another run held at the last look is tried again at every one.
    bool tryAgain = false;
    while (!stopRequested_.wait_for(lock, kKeepInterval, [this] { return stopping_; })) {
        lock.unlock();
        // namesChanged() stands first so that it runs even when a retry is due; the other way
        // round, named_ would go stale.
        if (namesChanged() || tryAgain) {
            tryAgain = !takeWhatThePathsNameNow();
        }
        lock.lock();
    }
}

bool LockKeeper::takeWhatThePathsNameNow() {
    bool allHeld = true;
    for (const KeptLock& lock : locks_) {
        std::vector<const char*> paths;
        for (const std::string& path : lock.paths) {
            paths.push_back(path.c_str());
        }
        OpenedLockFiles opened = openLockFiles(PurgeLockFiles{paths, lock.ownersOnly, lock.sharedByRoot});
        allHeld = allHeld && !opened.failed;
        for (LockFile& file : opened.files) {
            const auto same = [&file](const LockFile& held) { return held.identity == file.identity; };
            // flock treats a second open of the same file as a rival, so without this test the
            // keeper would fail against its own lock and retry at every look.
            if (std::any_of(held_.begin(), held_.end(), same)) {
                continue;
            }
            if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0) {
                held_.push_back(std::move(file));
            } else {
                allHeld = false;
            }
        }
    }
    return allHeld;
}

}  // namespace platform
