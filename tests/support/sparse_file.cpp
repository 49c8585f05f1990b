// A sparse file whose reading fills the page cache.
#include "sparse_file.h"

#include <cstdlib>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace test_support {

namespace {
bool onDisk(const char* directory) {
    struct statfs info {};
    // A directory that statfs cannot examine counts as not on disk and is passed over.
    return ::statfs(directory, &info) == 0 && info.f_type != TMPFS_MAGIC && info.f_type != RAMFS_MAGIC;
}
}  // namespace

SparseFile::SparseFile(std::uint64_t sizeBytes) {
    // The first directory that passes every step wins; if none does, path_ stays empty and valid()
    // is false.
    for (const char* directory : {"/var/tmp", "/tmp"}) {
        if (!onDisk(directory)) {
            continue;
        }
        std::string pattern = std::string(directory) + "/ramsweep-cache-XXXXXX";
        // mkstemp puts the real name into pattern's own characters, so pattern is the file's path
        // from here on.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            continue;
        }
        // Growing an empty file by ftruncate writes no data, so the whole length is one hole.
        const bool sized = ::ftruncate(fd, static_cast<off_t>(sizeBytes)) == 0;
        ::close(fd);
        if (!sized) {
            ::unlink(pattern.c_str());
            continue;
        }
        path_ = pattern;
        return;
    }
}

SparseFile::~SparseFile() {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
    }
}

std::int64_t SparseFile::readAll() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // Zero is the end of the file, a negative value an error, which discards the total counted
        // so far. A short read is no end: its bytes are added and the loop goes on.
        if (n <= 0) {
            ::close(fd);
            return n < 0 ? -1 : total;
        }
        total += n;
    }
}

}  // namespace test_support
