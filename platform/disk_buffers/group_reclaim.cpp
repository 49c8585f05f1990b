#include "group_reclaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "io/unique_fd.h"
#include "memory/cgroup_memory.h"
#include "memory/file_text.h"

namespace platform::disk_buffers {

namespace {

int writeAll(int fd, const std::string& text) {
    ssize_t written = -1;
    do {
        // The kernel reclaims inside this write and returns when done.
        written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        return errno;
    }
    return static_cast<std::size_t>(written) == text.size() ? 0 : EIO;
}

// syncfs on each file system of this mount namespace, once per device. In a
// container these are the container's own mounts; on the host every mount.
// A mount point that is not a folder (a bind-mounted file) is passed over:
// its file system is flushed only where it is mounted as a folder too.
void flushMountedFileSystems(const std::string& procRoot) {
    const FileText mountinfo = readFileText(joinPath(procRoot, "proc/self/mountinfo"));
    if (mountinfo.error != 0) {
        return;
    }
    std::set<dev_t> flushed;
    for (const std::string& mountPoint : mountPointsOf(mountinfo.text)) {
        const io::UniqueFd folder(
            ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (!folder || ::fstat(folder.get(), &status) != 0 || !flushed.insert(status.st_dev).second) {
            continue;
        }
        ::syncfs(folder.get());
    }
}

}  // namespace

std::string reclaimRequest(std::uint64_t fileBytes, bool withSwappiness) {
    return std::to_string(fileBytes) + (withSwappiness ? " swappiness=0" : "");
}

std::vector<std::string> mountPointsOf(std::string_view mountinfo) {
    std::vector<std::string> mountPoints;
    while (!mountinfo.empty()) {
        const std::size_t end = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, end);
        mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
        // id parent major:minor root mount-point ...
        for (int field = 0; field < 4 && !line.empty(); ++field) {
            const std::size_t space = line.find(' ');
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        const std::string_view field = line.substr(0, line.find(' '));
        if (field.empty()) {
            continue;
        }
        if (auto mountPoint = memory::unescapeMountPath(field)) {
            mountPoints.push_back(std::move(*mountPoint));
        }
    }
    return mountPoints;
}

int reclaimGroupFileCache(const std::string& groupDirectory, const std::string& procRoot) {
    io::UniqueFd reclaim(::open(joinPath(groupDirectory, "memory.reclaim").c_str(), O_WRONLY | O_CLOEXEC));
    if (!reclaim) {
        return errno;
    }
    const std::string statPath = joinPath(groupDirectory, "memory.stat");
    const FileText statText = readFileText(statPath);
    if (statText.error != 0) {
        return statText.error;
    }
    const auto stat = memory::parseCgroupMemoryStat(statText.text, memory::CgroupVersion::v2);
    if (!stat) {
        return EINVAL;
    }
    const std::uint64_t fileBytes = stat->activeFileBytes + stat->inactiveFileBytes;
    if (fileBytes == 0) {
        return 0;
    }
    if (stat->dirtyBytes + stat->writebackBytes > 0) {
        flushMountedFileSystems(procRoot);
    }

    int error = writeAll(reclaim.get(), reclaimRequest(fileBytes, true));
    if (error == EINVAL) {
        error = writeAll(reclaim.get(), reclaimRequest(fileBytes, false));
    }
    if (error == EAGAIN) {
        error = 0;
    }
    const int closeResult = reclaim.reset();
    if (error != 0) {
        return error;
    }
    return closeResult == 0 ? 0 : errno;
}

}  // namespace platform::disk_buffers
