// A look at the purge lock that changes nothing: ramsweep-plan reports with it
// whether a run started now would wait, or would not press at all.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "arena/purge_lock.h"
#include "arena/purge_lock_holder.h"
#include "io/unique_fd.h"

namespace platform {

namespace {

using State = PurgeLockProbe::State;

// Whether a purge could create the missing lock file at path: its folder
// takes new entries from this user.
bool creatableAt(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The look at one path, as a purge tries it; nullopt where a purge passes
// over it, with the errno to report in passOverError. A missing file ends
// the look (noLockFile) where a purge would create one there (mayCreate).
std::optional<PurgeLockProbe> lookAt(const char* path, bool ownersOnly, bool mayCreate, int& passOverError,
                                     bool& openToAll) {
    // Never O_CREAT: a look must not leave a file behind. Opened as a purge
    // opens it: a FIFO or a mount planted at the path must not stall the look.
    const io::UniqueFd fd = openLockPath(path, false, 0);
    if (!fd) {
        const int error = errno;
        if (error == ENOENT && mayCreate && creatableAt(path)) {
            return PurgeLockProbe{};  // a purge would create it here: nobody holds it
        }
        passOverError = error == ENOENT ? EACCES : error;
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !isUsableLockFile(status, ownersOnly)) {
        passOverError = S_ISREG(status.st_mode) ? EPERM : EINVAL;
        return std::nullopt;
    }
    openToAll = (status.st_mode & S_IROTH) != 0;
    // Shared and non-blocking: it fails only against the exclusive hold of
    // a running purge, and a purge starting meanwhile retries in 10 ms.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return PurgeLockProbe{State::free, path, 0, std::nullopt};
    }
    if (errno == EWOULDBLOCK) {
        return PurgeLockProbe{State::heldByAnother, path, 0, flockHolder(status.st_dev, status.st_ino)};
    }
    return PurgeLockProbe{State::unknown, path, errno, std::nullopt};
}

// Which of two looks at files a purge takes both of tells more: a hold
// makes the purge wait, an error leaves it unsure.
bool tellsMore(const PurgeLockProbe& candidate, const PurgeLockProbe& current) {
    const auto rank = [](State state) { return state == State::heldByAnother ? 2 : state == State::unknown ? 1 : 0; };
    return rank(candidate.state) > rank(current.state);
}

}  // namespace

PurgeLockProbe probePurgeLock(const PurgeLockFiles& files) {
    PurgeLockProbe passedOver{State::unusable, "", 0, std::nullopt};
    std::optional<PurgeLockProbe> found;
    for (const char* path : files.paths) {
        int error = 0;
        bool openToAll = false;
        if (!found) {
            found = lookAt(path, files.ownersOnly, true, error, openToAll);
            if (!found && passedOver.path.empty()) {
                passedOver.path = path;
                passedOver.error = error;
            }
            // A file to be created is made readable by all.
            if (found && (!files.sharedByRoot || openToAll || found->state == State::noLockFile)) {
                break;
            }
            continue;
        }
        // Root also takes a later path's file that exists.
        const std::optional<PurgeLockProbe> later = lookAt(path, files.ownersOnly, false, error, openToAll);
        if (later && tellsMore(*later, *found)) {
            found = later;
        }
    }
    return found ? *found : passedOver;
}

PurgeLockProbe probePurgeLock(std::span<const char* const> paths) {
    return probePurgeLock(PurgeLockFiles{paths, ::geteuid() == 0, false});
}

std::vector<PurgeLockLook> probePurgeLocks() {
    std::vector<PurgeLockLook> looks;
    for (const PurgeLockFiles& files : purgeLocksOfThisUser()) {
        looks.push_back({files.ownersOnly, !files.sharedByRoot, probePurgeLock(files)});
    }
    return looks;
}

const PurgeLockLook& decidingLook(const std::vector<PurgeLockLook>& looks) {
    for (const PurgeLockLook& look : looks) {
        const State state = look.probe.state;
        if (state == State::heldByAnother || state == State::unknown ||
            (state == State::unusable && look.neededToPress)) {
            return look;
        }
    }
    return looks.front();
}

}  // namespace platform
