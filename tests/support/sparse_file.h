// A file whose reading fills the page cache of whoever reads it.
//
// The file is sparse: reading a hole still puts a clean, zero-filled page into
// the page cache, charged to the reader's memory cgroup and reclaimable like
// any other, so that hundreds of MiB of cache cost no disk space or disk time.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

class SparseFile {
public:
    // A sparse file of sizeBytes in a temporary directory on a disk file
    // system (not tmpfs, whose pages are never reclaimable cache).
    explicit SparseFile(std::uint64_t sizeBytes);
    // Removing the file drops its pages from the cache, wherever charged.
    ~SparseFile();
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Reads the whole file once; the bytes read, or -1.
    std::int64_t readAll() const;

private:
    std::string path_;
};

}  // namespace test_support
