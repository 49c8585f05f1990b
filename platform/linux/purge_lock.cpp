#include "purge_lock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {
// Root locks a file in /run, which only root may write, so no other user can
// open it, hold it and stall root's purges. Other users share /run/lock, the
// system's folder for lock files (FHS), writable by all; /tmp where it is
// missing. Runs of root and of other users therefore do not wait for each other.
constexpr const char* kRootLockPaths[] = {"/run/ramsweep.lock"};
constexpr const char* kUserLockPaths[] = {"/run/lock/ramsweep.lock", "/tmp/ramsweep.lock"};
// The longest purge, of a whole large machine, takes about a minute.
constexpr auto kMaxWait = std::chrono::seconds(120);
constexpr auto kRetryInterval = std::chrono::milliseconds(10);

std::mutex gHoldMutex;
std::size_t gHolders = 0;
int gLockFd = -1;

int openLockFile() {
    for (const char* path : purgeLockPaths()) {
        // Read-only and no symlink followed: a file planted in a world-writable
        // folder can neither redirect nor be changed by a root process. An
        // existing file is opened without O_CREAT, which protected_regular
        // refuses for another user's file in a sticky folder.
        int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, ::geteuid() == 0 ? 0600 : 0644);
        }
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

// flock with a deadline: flock itself has no timeout.
bool lockWithin(int fd, std::chrono::steady_clock::duration maxWait) {
    const auto deadline = std::chrono::steady_clock::now() + maxWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return true;  // a file system without flock: nothing to coordinate with
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kRetryInterval);
    }
}
}  // namespace

std::span<const char* const> purgeLockPaths() {
    return ::geteuid() == 0 ? std::span<const char* const>(kRootLockPaths)
                            : std::span<const char* const>(kUserLockPaths);
}

PurgeLock::PurgeLock() {
    const std::lock_guard lock(gHoldMutex);
    if (gHolders > 0) {
        ++gHolders;
        held_ = true;
        return;
    }
    const int fd = openLockFile();
    if (fd >= 0 && !lockWithin(fd, kMaxWait)) {
        ::close(fd);
        return;
    }
    gLockFd = fd;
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
    if (--gHolders == 0 && gLockFd >= 0) {
        ::close(gLockFd);  // closing the last descriptor releases the flock
        gLockFd = -1;
    }
}

}  // namespace platform
