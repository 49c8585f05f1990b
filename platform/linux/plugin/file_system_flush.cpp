// The flush before a cache drop or a group reclaim, one file system at a time.
#include "plugin/file_system_flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "io/unique_fd.h"
#include "memory/cgroup_memory.h"
#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform {

namespace {

// Network and cluster file systems: a flush waits for their server, or for
// their cluster's lock manager.
constexpr std::string_view kRemoteTypes[] = {
    "nfs",    "nfs4", "cifs",  "smb3",      "smbfs",  "ncpfs",    "ceph",  "afs",  "9p",    "coda",
    "lustre", "gfs2", "ocfs2", "glusterfs", "beegfs", "orangefs", "pvfs2", "gpfs", "davfs", "virtiofs",
};

// Whether path is mountPoint or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view mountPoint) {
    if (mountPoint == "/") {
        return true;
    }
    return path.starts_with(mountPoint) && (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace

std::vector<MountedFileSystem> mountedFileSystemsOf(std::string_view mountinfo) {
    std::vector<MountedFileSystem> mounts;
    for (std::size_t end = mountinfo.find('\n'); end != std::string_view::npos; end = mountinfo.find('\n')) {
        const std::string_view line = mountinfo.substr(0, end);
        mountinfo.remove_prefix(end + 1);
        // "id parent major:minor root mountpoint options [optional...] - fstype source superoptions",
        // one space between fields; the source may be empty.
        const auto parts = text::singleSpaceFields(line);
        if (parts.size() < 7) {
            continue;
        }
        const auto separator = std::find(parts.begin() + 6, parts.end(), "-");
        if (separator == parts.end() || separator + 1 == parts.end() || separator[1].empty()) {
            continue;
        }
        auto mountPoint = memory::unescapeMountPath(parts[4]);
        if (!mountPoint || !mountPoint->starts_with('/')) {
            continue;
        }
        mounts.push_back({std::move(*mountPoint), std::string(separator[1])});
    }
    return mounts;
}

bool flushableType(std::string_view type) {
    if (type == "autofs" || type.starts_with("fuse")) {
        return false;
    }
    // A remote type with a subtype of its own ("nfs.xyz") is still remote.
    const std::string_view base = type.substr(0, type.find('.'));
    return std::find(std::begin(kRemoteTypes), std::end(kRemoteTypes), base) == std::end(kRemoteTypes);
}

std::vector<std::string> flushableMountPoints(const std::vector<MountedFileSystem>& mounts) {
    // Usually none or a few: the check below stays linear in the mounts.
    std::vector<std::string_view> unflushable;
    for (const MountedFileSystem& mount : mounts) {
        if (!flushableType(mount.type)) {
            unflushable.push_back(mount.mountPoint);
        }
    }
    std::vector<std::string> mountPoints;
    for (const MountedFileSystem& mount : mounts) {
        const bool pastUnflushable =
            std::any_of(unflushable.begin(), unflushable.end(),
                        [&mount](std::string_view other) { return isAtOrBelow(mount.mountPoint, other); });
        if (!pastUnflushable) {
            mountPoints.push_back(mount.mountPoint);
        }
    }
    return mountPoints;
}

void flushFileSystems(const std::string& procRoot) {
    const FileText mountinfo = readFileText(joinPath(procRoot, "proc/self/mountinfo"));
    if (mountinfo.error != 0) {
        return;
    }
    std::set<dev_t> flushed;
    for (const std::string& mountPoint : flushableMountPoints(mountedFileSystemsOf(mountinfo.text))) {
        const io::UniqueFd folder(
            ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!folder || ::fstat(folder.get(), &status) != 0 || !flushed.insert(status.st_dev).second) {
            continue;
        }
        ::syncfs(folder.get());
    }
}

}  // namespace platform
