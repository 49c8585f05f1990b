#include "arena/purge_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "arena/purge_lock_files.h"
#include "arena/purge_lock_holder.h"
#include "arena/purge_lock_keeper.h"
#include "platform.h"

namespace platform {

namespace {
// Root locks a file in /run, which only root may write, so no other user can
// open it, hold it and stall root's purges; /dev/shm where /run is read-only
// (a container's read-only root), where a file planted by another user is
// refused for its owner. Every user, root too, shares /run/lock, the system's
// folder for lock files (FHS), writable by all; /tmp where it is missing.
constexpr const char* kRootLockPaths[] = {"/run/ramsweep.lock", "/dev/shm/ramsweep.lock"};
constexpr const char* kSharedLockPaths[] = {"/run/lock/ramsweep.lock", "/tmp/ramsweep.lock"};
// The longest purge, of a whole large machine, takes about a minute. Root
// waits for both its locks within this one bound.
constexpr auto kMaxWait = std::chrono::seconds(120);
constexpr auto kRetryInterval = std::chrono::milliseconds(10);

// A wait this long is told in one log line, with the holder where the
// kernel shows it: a run that sits still for a minute is not silent.
constexpr auto kWaitWorthALine = std::chrono::seconds(1);

std::mutex gHoldMutex;
std::size_t gHolders = 0;
std::unique_ptr<LockKeeper> gKeeper;
pid_t gKeeperPid = 0;  // a child forked during the hold has no keeper thread

using WallClock = std::chrono::system_clock;

// How the wait for the lock has gone: a line once it grows long.
struct Wait {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    bool told = false;

    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    void tellOnce(const LockFile& file) {
        if (told || std::chrono::steady_clock::now() - start < kWaitWorthALine) {
            return;
        }
        told = true;
        const std::optional<long> holder = flockHolder(file.identity.first, file.identity.second);
        if (holder) {
            NSLog("%s%s%s%s%ld", kLockWaitTag, kLockWaitingText, file.path.c_str(), kLockHeldByText, *holder);
        } else {
            NSLog("%s%s%s, held by another process", kLockWaitTag, kLockWaitingText, file.path.c_str());
        }
    }
};

// flock with a deadline: flock itself has no timeout. False when another
// process kept the lock until the deadline, and when the file system refuses
// flock: then another run may be pressing unseen.
bool lockBy(const LockFile& file, std::chrono::steady_clock::time_point deadline, Wait& wait) {
    for (;;) {
        if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        wait.tellOnce(file);
        std::this_thread::sleep_for(kRetryInterval);
    }
}

// A file whose name, mode or owner changed less than kSettle ago (a new
// file, one put in place of the old) may be one that the holder of the old
// file is about to take again: sleeps out the rest of kSettle, and says so.
bool sleptUntilSettled(const LockFile& file) {
    struct stat status {};
    if (::fstat(file.fd.get(), &status) != 0) {
        return false;
    }
    const auto changed = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
        std::chrono::seconds(status.st_ctim.tv_sec) + std::chrono::nanoseconds(status.st_ctim.tv_nsec)));
    const auto age = WallClock::now() - changed;
    // A change time ahead of the clock (the clock was set back) counts as new once.
    if (age >= kSettle) {
        return false;
    }
    std::this_thread::sleep_for(age < WallClock::duration::zero() ? WallClock::duration(kSettle) : kSettle - age);
    return true;
}

// Takes every file of one lock that a run starting now would take, and looks
// again once they are held: a path that no longer names the file locked
// through it (its owner unlinked or replaced that file meanwhile) is taken
// again. False when a file cannot be had, or not before the deadline.
bool takeLock(const PurgeLockFiles& files, std::chrono::steady_clock::time_point deadline, Wait& wait,
              std::vector<LockFile>& kept) {
    for (;;) {
        OpenedLockFiles opened = openLockFiles(files);
        // Without a lock file no run could see another: two would each take
        // the same free memory, and the OOM killer would end one of them.
        if (opened.failed || (opened.files.empty() && !files.sharedByRoot)) {
            return false;
        }
        std::vector<LockFile> held;
        bool settled = true;
        for (LockFile& file : opened.files) {
            // Only the running user may replace a file under the owner's rule.
            if (!files.ownersOnly && sleptUntilSettled(file)) {
                settled = false;
                break;  // the paths are looked at anew
            }
            if (!lockBy(file, deadline, wait)) {
                return false;  // what was taken is let go as `held` closes
            }
            held.push_back(std::move(file));
        }
        const bool stillNamed = std::all_of(held.begin(), held.end(), [](const LockFile& file) {
            return pathNames(file.path, file.identity);
        });
        if (settled && stillNamed) {
            std::move(held.begin(), held.end(), std::back_inserter(kept));
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

std::vector<KeptLock> keptLock(const PurgeLockFiles& files) {
    return {KeptLock{std::vector<std::string>(files.paths.begin(), files.paths.end()), files.ownersOnly,
                     files.sharedByRoot}};
}
}  // namespace

PurgeLockFiles rootsLockFiles() {
    return {kRootLockPaths, true, false};
}

PurgeLockFiles sharedLockFiles() {
    return {kSharedLockPaths, false, false};
}

std::vector<PurgeLockFiles> purgeLocksOfThisUser() {
    if (::geteuid() != 0) {
        return {sharedLockFiles()};
    }
    PurgeLockFiles shared = sharedLockFiles();
    shared.sharedByRoot = true;
    return {rootsLockFiles(), shared};
}

PurgeLock::PurgeLock() : PurgeLock(purgeLocksOfThisUser()) {}

PurgeLock::PurgeLock(const PurgeLockFiles& files) : PurgeLock(std::span<const PurgeLockFiles>(&files, 1)) {}

PurgeLock::PurgeLock(std::span<const PurgeLockFiles> locks) {
    const std::lock_guard lock(gHoldMutex);
    if (gHolders > 0) {
        ++gHolders;
        held_ = true;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kMaxWait;
    Wait wait;
    std::vector<LockFile> taken;
    std::vector<KeptLock> kept;
    bool had = true;
    for (const PurgeLockFiles& files : locks) {
        std::vector<LockFile> these;
        if (!takeLock(files, deadline, wait, these)) {
            had = false;
            break;  // what was taken is let go as `taken` closes
        }
        // The shared lock keeps out every other run, root's included: root's
        // own is let go, and a run holds no more descriptors than a user's.
        if (files.sharedByRoot && !these.empty()) {
            taken.clear();
            kept.clear();
        }
        if (!these.empty()) {
            std::move(these.begin(), these.end(), std::back_inserter(taken));
            std::vector<KeptLock> one = keptLock(files);
            kept.insert(kept.end(), one.begin(), one.end());
        }
    }
    if (wait.told) {
        NSLog("%s%s%.2f s", kLockWaitTag, had ? kLockTakenText : kLockGaveUpText, wait.seconds());
    }
    if (!had) {
        return;
    }
    gKeeper = LockKeeper::start(std::move(kept), std::move(taken));
    if (!gKeeper) {
        return;  // a hold that cannot be kept on its paths is not had
    }
    gKeeperPid = ::getpid();
    gHolders = 1;
    held_ = true;
}

PurgeLock::PurgeLock(PurgeLock&& other) noexcept : held_(other.held_) {
    other.held_ = false;
}

PurgeLock::~PurgeLock() {
    if (!held_) {
        return;
    }
    const std::lock_guard lock(gHoldMutex);
    if (--gHolders != 0) {
        return;
    }
    if (gKeeperPid != ::getpid()) {
        // A child forked during the hold: its copy of the keeper has no
        // thread to stop, and closing its copies of the files lets nothing go.
        (void)gKeeper.release();
        return;
    }
    gKeeper.reset();  // stops the keeper, then closing the files releases the flocks
}

}  // namespace platform
