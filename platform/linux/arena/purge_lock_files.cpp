#include "arena/purge_lock_files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {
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

}  // namespace

OpenedLockFiles openLockFiles(const PurgeLockFiles& files) {
    OpenedLockFiles opened;
    for (const char* path : files.paths) {
        // Root creates a later path's file too: a user's run that passes over
        // the first creates it, and would hold it unseen by root's run.
        const bool createMissing = opened.files.empty() || files.sharedByRoot;
        io::UniqueFd fd = createMissing ? openLockFileAt(path, files.ownersOnly) : openLockPath(path, false, 0);
        if (!fd && !failsForEveryRun(errno)) {
            opened.failed = true;
            return opened;
        }
        struct stat status {};
        if (!fd || !isLockFile(fd.get(), files.ownersOnly, status)) {
            continue;
        }
        const FileIdentity identity = identityOf(status);
        const auto same = [&identity](const LockFile& file) { return file.identity == identity; };
        if (std::any_of(opened.files.begin(), opened.files.end(), same)) {
            continue;
        }
        opened.files.push_back({std::move(fd), path, identity});
        if (!files.sharedByRoot || (status.st_mode & S_IROTH) != 0) {
            break;  // every user's run opens this file too
        }
    }
    return opened;
}

bool pathNames(const std::string& path, const FileIdentity& identity) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_INO, &status) != 0) {
        return false;
    }
    return ::makedev(status.stx_dev_major, status.stx_dev_minor) == identity.first && status.stx_ino == identity.second;
}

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

}  // namespace platform
