#include "arena/purge_lock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>

#include "io/unique_fd.h"

namespace platform {

namespace {
// Root locks a file in /run, which only root may write, so no other user can
// open it, hold it and stall root's purges; /dev/shm where /run is read-only
// (a container's read-only root), where a file planted by another user is
// refused for its owner. Other users share /run/lock, the system's folder for
// lock files (FHS), writable by all; /tmp where it is missing. Runs of root and
// of other users therefore do not wait for each other.
constexpr const char* kRootLockPaths[] = {"/run/ramsweep.lock", "/dev/shm/ramsweep.lock"};
constexpr const char* kUserLockPaths[] = {"/run/lock/ramsweep.lock", "/tmp/ramsweep.lock"};
// The longest purge, of a whole large machine, takes about a minute.
constexpr auto kMaxWait = std::chrono::seconds(120);
constexpr auto kRetryInterval = std::chrono::milliseconds(10);

std::mutex gHoldMutex;
std::size_t gHolders = 0;
io::UniqueFd gLockFd;

bool isLockFile(int fd, bool ownersOnly) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && isUsableLockFile(status, ownersOnly);
}

// Opens the lock file at path, creating it where it is missing; -1 when no
// lock file can be had there. Every open is read-only, non-blocking and
// follows no symlink: a FIFO planted in a world-writable folder would block
// open() until some writer came, for ever; a symlink would redirect it; and a
// read-only descriptor is all flock needs. An existing file is opened without
// O_CREAT, which protected_regular refuses for another user's file in a sticky
// folder.
io::UniqueFd openLockFileAt(const char* path, bool ownersOnly) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    io::UniqueFd fd(::open(path, kFlags));
    if (!fd && errno == ENOENT) {
        fd.reset(::open(path, kFlags | O_CREAT, ownersOnly ? 0600 : 0644));
    }
    if (fd && !isLockFile(fd.get(), ownersOnly)) {
        fd.reset();
    }
    return fd;
}

io::UniqueFd openLockFile(const PurgeLockFiles& files) {
    for (const char* path : files.paths) {
        io::UniqueFd fd = openLockFileAt(path, files.ownersOnly);
        if (fd) {
            return fd;
        }
    }
    return {};
}

// flock with a deadline: flock itself has no timeout. False when another
// process kept the lock for the whole wait, and when the file system refuses
// flock: then another run may be pressing unseen.
bool lockWithin(int fd, std::chrono::steady_clock::duration maxWait) {
    const auto deadline = std::chrono::steady_clock::now() + maxWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
}
}  // namespace

// Another user's lock file in /run/lock is the normal case: the first run
// there creates the file that all users share.
bool isUsableLockFile(const struct stat& status, bool ownersOnly) {
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    return !ownersOnly || (status.st_uid == ::geteuid() && (status.st_mode & 022) == 0);
}

std::span<const char* const> purgeLockPaths() {
    return ::geteuid() == 0 ? std::span<const char* const>(kRootLockPaths)
                            : std::span<const char* const>(kUserLockPaths);
}

PurgeLockFiles purgeLockFiles() {
    return {purgeLockPaths(), ::geteuid() == 0};
}

PurgeLock::PurgeLock() : PurgeLock(purgeLockFiles()) {}

PurgeLock::PurgeLock(const PurgeLockFiles& files) {
    const std::lock_guard lock(gHoldMutex);
    if (gHolders > 0) {
        ++gHolders;
        held_ = true;
        return;
    }
    // Without a lock file no run could see another: two would each take the
    // same free memory, and the OOM killer would end one of them.
    io::UniqueFd fd = openLockFile(files);
    if (!fd || !lockWithin(fd.get(), kMaxWait)) {
        return;
    }
    gLockFd = std::move(fd);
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
    if (--gHolders == 0) {
        gLockFd.reset();  // closing the last descriptor releases the flock
    }
}

}  // namespace platform
