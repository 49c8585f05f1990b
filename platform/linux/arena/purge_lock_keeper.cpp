#include "arena/purge_lock_keeper.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace platform {

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The changes of a name in a folder: made, removed, renamed to or from, its
// mode or owner changed.
constexpr std::uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;

}  // namespace

LockKeeper::LockKeeper(std::vector<KeptLock> locks, std::vector<LockFile> held)
    : locks_(std::move(locks)), held_(std::move(held)) {}

std::unique_ptr<LockKeeper> LockKeeper::start(std::vector<KeptLock> locks, std::vector<LockFile> held) {
    std::unique_ptr<LockKeeper> keeper(new (std::nothrow) LockKeeper(std::move(locks), std::move(held)));
    if (!keeper) {
        return nullptr;
    }
    int stopFds[2];
    if (::pipe2(stopFds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    keeper->stopRead_.reset(stopFds[0]);
    keeper->stopWrite_.reset(stopFds[1]);
    // Without inotify (no instance left for this user) the look every
    // kKeepInterval still finds every change.
    keeper->changes_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (keeper->changes_) {
        for (const KeptLock& lock : keeper->locks_) {
            for (const std::string& path : lock.paths) {
                (void)::inotify_add_watch(keeper->changes_.get(), folderOf(path).c_str(), kNameChanges | IN_ONLYDIR);
            }
        }
    }
    LockKeeper* self = keeper.get();
    if (!keeper->thread_.start([self] { self->keep(); })) {
        return nullptr;
    }
    return keeper;
}

LockKeeper::~LockKeeper() {
    stopWrite_.reset();
    thread_.join();
}

void LockKeeper::keep() {
    constexpr int kIntervalMs = static_cast<int>(kKeepInterval.count());
    for (;;) {
        pollfd waits[2] = {{stopRead_.get(), POLLIN, 0}, {changes_.get(), POLLIN, 0}};
        const int ready = ::poll(waits, changes_ ? 2 : 1, kIntervalMs);
        if (ready > 0 && waits[0].revents != 0) {
            return;  // the write end closed: the hold ends
        }
        if (ready > 0 && (waits[1].revents & POLLIN) != 0) {
            alignas(inotify_event) char events[4096];
            while (::read(changes_.get(), events, sizeof events) > 0) {
            }
        }
        takeWhatThePathsNameNow();
    }
}

void LockKeeper::takeWhatThePathsNameNow() {
    for (const KeptLock& lock : locks_) {
        std::vector<const char*> paths;
        for (const std::string& path : lock.paths) {
            paths.push_back(path.c_str());
        }
        OpenedLockFiles opened = openLockFiles(PurgeLockFiles{paths, lock.ownersOnly, lock.sharedByRoot});
        for (LockFile& file : opened.files) {
            const auto same = [&file](const LockFile& held) { return held.identity == file.identity; };
            if (std::any_of(held_.begin(), held_.end(), same)) {
                continue;
            }
            // A file another run holds already is tried again at the next look.
            if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0) {
                held_.push_back(std::move(file));
            }
        }
    }
}

}  // namespace platform
