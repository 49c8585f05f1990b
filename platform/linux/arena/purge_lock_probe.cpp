// A look at the purge lock that changes nothing: ramsweep-plan reports with it
// whether a run started now would wait, or would not press at all.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "arena/purge_lock.h"
#include "io/unique_fd.h"

namespace platform {

namespace {

// Whether a purge could create the missing lock file at path: its folder
// takes new entries from this user.
bool creatableAt(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

PurgeLockProbe probePurgeLock(std::span<const char* const> paths) {
    const bool ownersOnly = purgeLockFiles().ownersOnly;
    PurgeLockProbe passedOver{PurgeLockProbe::State::unusable, "", 0};
    const auto passOver = [&passedOver](const char* path, int error) {
        if (passedOver.path.empty()) {
            passedOver.path = path;
            passedOver.error = error;
        }
    };
    for (const char* path : paths) {
        // Never O_CREAT: a look must not leave a file behind. Non-blocking, as
        // a purge opens it: a FIFO planted at the path must not stall the look.
        const io::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            const int error = errno;
            if (error == ENOENT && creatableAt(path)) {
                return {};  // a purge would create it here: nobody holds it
            }
            passOver(path, error == ENOENT ? EACCES : error);
            continue;
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !isUsableLockFile(status, ownersOnly)) {
            passOver(path, S_ISREG(status.st_mode) ? EPERM : EINVAL);
            continue;
        }
        // Shared and non-blocking: it fails only against the exclusive hold of
        // a running purge, and a purge starting meanwhile retries in 10 ms.
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd.get(), LOCK_UN);
            return {PurgeLockProbe::State::free, path, 0};
        }
        if (errno == EWOULDBLOCK) {
            return {PurgeLockProbe::State::heldByAnother, path, 0};
        }
        return {PurgeLockProbe::State::unknown, path, errno};
    }
    return passedOver;
}

PurgeLockProbe probePurgeLock() {
    return probePurgeLock(purgeLockPaths());
}

}  // namespace platform
