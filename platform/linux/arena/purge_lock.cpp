#include "arena/purge_lock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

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

std::mutex gHoldMutex;
std::size_t gHolders = 0;
std::vector<io::UniqueFd> gLockFds;

bool isLockFile(int fd, bool ownersOnly, struct stat& status) {
    return ::fstat(fd, &status) == 0 && isUsableLockFile(status, ownersOnly);
}

// Opens the lock file at path, creating it where it is missing; -1 when no
// lock file can be had there. An existing file is opened without O_CREAT,
// which protected_regular refuses for another user's file in a sticky folder;
// a file another run creates meanwhile is opened as an existing one.
io::UniqueFd openLockFileAt(const char* path, bool ownersOnly) {
    io::UniqueFd fd = openLockPath(path, false, 0);
    if (!fd && errno == ENOENT) {
        fd = openLockPath(path, true, ownersOnly ? 0600 : 0644);
        if (!fd && errno == EEXIST) {
            fd = openLockPath(path, false, 0);
        }
    }
    struct stat status {};
    if (fd && !isLockFile(fd.get(), ownersOnly, status)) {
        fd.reset();
        errno = EPERM;  // what lies there is refused by every run under this rule
    }
    return fd;
}

// Whether an open failed for what lies at the path or around it, which any
// run finds there too (a symlink, a mount, a folder, no folder, a read-only or
// full file system, a file it may not open), rather than for this process's
// own plight (out of descriptors or memory), which another run may not share.
bool failsForEveryRun(int error) {
    switch (error) {
        case ELOOP:
        case EXDEV:
        case EISDIR:
        case ENOTDIR:
        case ENOENT:
        case EROFS:
        case EACCES:
        case EPERM:
        case ENXIO:
        case ENOSPC:
        case EDQUOT:
            return true;
        default:
            return false;
    }
}

struct OpenedLockFiles {
    std::vector<io::UniqueFd> fds;
    // A path failed for this process alone: passing on to the next path could
    // lock another file than other runs do, so the lock is not had.
    bool failed = false;
};

// The files to lock for one lock: the first path's that can be had, and with
// sharedByRoot, where that one is not open to every user, every later path's
// file that exists and is not one of those (a second flock of one file by
// this process would wait on itself).
OpenedLockFiles openLockFiles(const PurgeLockFiles& files) {
    OpenedLockFiles opened;
    std::vector<io::UniqueFd>& fds = opened.fds;
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (const char* path : files.paths) {
        io::UniqueFd fd = fds.empty() ? openLockFileAt(path, files.ownersOnly) : openLockPath(path, false, 0);
        if (!fd && !failsForEveryRun(errno)) {
            opened.failed = true;
            return opened;
        }
        struct stat status {};
        if (!fd || !isLockFile(fd.get(), files.ownersOnly, status)) {
            continue;
        }
        const std::pair<dev_t, ino_t> identity{status.st_dev, status.st_ino};
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) {
            continue;
        }
        seen.push_back(identity);
        fds.push_back(std::move(fd));
        if (!files.sharedByRoot || (status.st_mode & S_IROTH) != 0) {
            break;  // every user's run opens this file too
        }
    }
    return opened;
}

// flock with a deadline: flock itself has no timeout. False when another
// process kept the lock until the deadline, and when the file system refuses
// flock: then another run may be pressing unseen.
bool lockBy(int fd, std::chrono::steady_clock::time_point deadline) {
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

io::UniqueFd openLockPath(const char* path, bool create, mode_t mode) {
    const std::string_view text(path);
    const std::size_t slash = text.rfind('/');
    const std::string folder =
        slash == std::string_view::npos ? "." : std::string(text.substr(0, std::max<std::size_t>(slash, 1)));
    const std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
    // Read-only is all flock needs. Non-blocking: a FIFO planted in a
    // world-writable folder would block open() until some writer came.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // The name itself first, opened for nothing (O_PATH) and looked at from
    // the kernel's cache alone (AT_STATX_DONT_SYNC): neither sends a request
    // to a file system mounted over it, whose daemon may never answer. The
    // folder is let go before the file is opened: a run with few descriptors
    // left (a low RLIMIT_NOFILE) needs every one.
    io::UniqueFd named;
    {
        const io::UniqueFd folderFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folderFd) {
            return {};
        }
        if (create) {
            // A new file: nothing can be mounted over it yet.
            io::UniqueFd fd(::openat(folderFd.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, mode));
            const int error = errno;
            if (fd) {
                (void)::fchmod(fd.get(), mode);
            }
            errno = error;
            return fd;
        }
        named.reset(::openat(folderFd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        constexpr int kLook = AT_EMPTY_PATH | AT_STATX_DONT_SYNC;
        struct statx folderStatus {};
        struct statx status {};
        if (!named || ::statx(folderFd.get(), "", kLook, STATX_MNT_ID, &folderStatus) != 0 ||
            ::statx(named.get(), "", kLook, STATX_TYPE | STATX_MNT_ID, &status) != 0) {
            return {};
        }
        // Mount ids, not devices: an overlay's files may show another device
        // than its folders. Linux before 5.8 tells no mount id.
        if ((status.stx_mask & folderStatus.stx_mask & STATX_MNT_ID) != 0 &&
            status.stx_mnt_id != folderStatus.stx_mnt_id) {
            errno = EXDEV;  // a file system mounted over the name
            return {};
        }
        if (S_ISLNK(status.stx_mode)) {
            errno = ELOOP;
            return {};
        }
    }
    // Then opened through that very descriptor, so that nothing mounted over
    // the name meanwhile is entered. Without /proc no lock file can be
    // opened safely, and the run takes none (ENOSYS stops the lock).
    const std::string reopen = "/proc/self/fd/" + std::to_string(named.get());
    io::UniqueFd fd(::open(reopen.c_str(), kFlags & ~O_NOFOLLOW));
    if (!fd && errno == ENOENT) {
        errno = ENOSYS;
    }
    return fd;
}

// Another user's lock file in /run/lock is the normal case: the first run
// there creates the file that all users share.
bool isUsableLockFile(const struct stat& status, bool ownersOnly) {
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    return !ownersOnly || (status.st_uid == ::geteuid() && (status.st_mode & 022) == 0);
}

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
    std::vector<io::UniqueFd> taken;
    for (const PurgeLockFiles& files : locks) {
        OpenedLockFiles opened = openLockFiles(files);
        // Without a lock file no run could see another: two would each take
        // the same free memory, and the OOM killer would end one of them.
        if (opened.failed || (opened.fds.empty() && !files.sharedByRoot)) {
            return;
        }
        for (io::UniqueFd& fd : opened.fds) {
            if (!lockBy(fd.get(), deadline)) {
                return;  // what was taken is let go as `taken` closes
            }
            taken.push_back(std::move(fd));
        }
        // The shared lock keeps out every other run, root's included: root's
        // own is let go, and a run holds no more descriptors than a user's.
        if (files.sharedByRoot && !opened.fds.empty()) {
            taken.erase(taken.begin(), taken.end() - static_cast<std::ptrdiff_t>(opened.fds.size()));
        }
    }
    gLockFds = std::move(taken);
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
        gLockFds.clear();  // closing the last descriptors releases the flocks
    }
}

}  // namespace platform
