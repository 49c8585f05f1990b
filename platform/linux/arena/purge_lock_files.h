// The files one purge lock takes, as every run finds them at its paths.
//
// Shared by the taking of the lock and by its keeper, which takes the files
// again whenever what the paths name changes during the hold.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "arena/purge_lock.h"
#include "io/unique_fd.h"

namespace platform {

using FileIdentity = std::pair<dev_t, ino_t>;

inline FileIdentity identityOf(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

struct LockFile {
    io::UniqueFd fd;
    std::string path;
    FileIdentity identity{};
};

struct OpenedLockFiles {
    std::vector<LockFile> files;
    // A path failed for this process alone: passing on to the next path could
    // lock another file than other runs do, so the lock is not had.
    bool failed = false;
};

// The files to lock for one lock, opened (and created where missing) as a run
// starting now takes them: the first path's that can be had, and with
// sharedByRoot, where that one is not open to every user, every later path's
// file too, created where missing, since a user's run passing over the first
// takes the next (a second flock of one file by this process would wait on
// itself, so each file comes once).
OpenedLockFiles openLockFiles(const PurgeLockFiles& files);

// Whether path names the file identity now, looked at without a descriptor
// (a run short of descriptors needs every one) and from the kernel's cache
// alone, following no link.
bool pathNames(const std::string& path, const FileIdentity& identity);

}  // namespace platform
