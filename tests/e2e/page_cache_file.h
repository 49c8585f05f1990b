// A file whose pages are read into the page cache of a chosen memory cgroup.
//
// The file is sparse: reading a hole still puts a zero-filled page in the page
// cache, clean and reclaimable like any other, so filling gigabytes of cache
// costs neither disk space nor disk time.
#pragma once

#include <cstdint>
#include <string>

#include "memory_cgroup.h"

namespace e2e {

class PageCacheFile {
public:
    // A sparse file of sizeBytes in directory (which must be on a disk file system).
    PageCacheFile(const std::string& directory, std::uint64_t sizeBytes);
    // Removing the file frees its page cache, wherever it was charged.
    ~PageCacheFile();
    PageCacheFile(const PageCacheFile&) = delete;
    PageCacheFile& operator=(const PageCacheFile&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Reads the whole file from a child inside the group, so that the cache
    // is charged to that group.
    bool readInto(const test_support::MemoryCgroup& group) const;

private:
    std::string path_;
    std::uint64_t sizeBytes_ = 0;
};

}  // namespace e2e
