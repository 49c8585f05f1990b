// A look at the purge lock that changes nothing: ramsweep-plan reports with it
// whether a run started now would wait.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arena/purge_lock.h"
#include "io/unique_fd.h"

namespace platform {

PurgeLockProbe probePurgeLock(std::span<const char* const> paths) {
    for (const char* path : paths) {
        // Never O_CREAT: a look must not leave a file behind. Non-blocking, as
        // a purge opens it: a FIFO planted at the path must not stall the look.
        const io::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            if (errno == ENOENT) {
                continue;  // a purge would create it here, or, failing that, further on
            }
            return {PurgeLockProbe::State::unknown, path, errno};
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return {PurgeLockProbe::State::unknown, path, EINVAL};  // a purge would refuse it too
        }
        PurgeLockProbe probe{PurgeLockProbe::State::free, path, 0};
        // Shared and non-blocking: it fails only against the exclusive hold of
        // a running purge, and a purge starting meanwhile retries in 10 ms.
        if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
            ::flock(fd.get(), LOCK_UN);
        } else if (errno == EWOULDBLOCK) {
            probe.state = PurgeLockProbe::State::heldByAnother;
        } else {
            probe = {PurgeLockProbe::State::unknown, path, errno};
        }
        return probe;
    }
    return {};
}

PurgeLockProbe probePurgeLock() {
    return probePurgeLock(purgeLockPaths());
}

}  // namespace platform
