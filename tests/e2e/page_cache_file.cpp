/*
 * Makes a sparse temporary file and reads it through a child process in a given cgroup. The
 * constructor sets path_ only after both creation and sizing succeed, so an empty path_ marks
 * failure: the destructor then has nothing to remove and readInto returns false at once.
 */
#include "page_cache_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cgroup_child.h"

namespace e2e {

PageCacheFile::PageCacheFile(const std::string& directory, std::uint64_t sizeBytes) : sizeBytes_(sizeBytes) {
    std::string pattern = directory + "/page-cache-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkstemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return;
    }
    const bool sized = ::ftruncate(fd, static_cast<off_t>(sizeBytes)) == 0;
    ::close(fd);
    if (!sized) {
        ::unlink(name.data());
        return;
    }
    path_ = name.data();
}

PageCacheFile::~PageCacheFile() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

bool PageCacheFile::readInto(const test_support::MemoryCgroup& group) const {
    if (path_.empty()) {
        return false;
    }
    // The lambda captures copies, so it holds no reference to this object.
    const std::string path = path_;
    const std::uint64_t expectedBytes = sizeBytes_;
    const auto outcome = test_support::runInCgroup(group, [path, expectedBytes]() -> std::string {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return "cannot open " + path;
        }
        std::vector<char> buffer(std::size_t{1} << 20);
        std::uint64_t totalBytes = 0;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            // A signal can interrupt read before any data arrives; that is a retry, not an end.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of file and a read error both leave the loop; the byte count below decides
            // whether the read was complete.
            if (got <= 0) {
                break;
            }
            totalBytes += static_cast<std::uint64_t>(got);
        }
        ::close(fd);
        return totalBytes == expectedBytes ? "" : "short read of " + path;
    });
    return outcome.passed();
}

}  // namespace e2e
