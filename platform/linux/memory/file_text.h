// Reading a whole /proc or cgroup file.
#pragma once

#include <string>

namespace platform {

struct FileText {
    int error = 0;     // 0, or the errno of the failed open or read
    std::string text;  // the whole file when error is 0
};

// The whole file at path. /proc files report size 0, so it reads until EOF;
// more than a few MiB is no counter file, and fails with EFBIG.
FileText readFileText(const std::string& path);

// The whole file behind an open descriptor, read from its start (pread: the
// descriptor's own offset is left alone, so threads may share it). The kernel
// makes /proc and cgroup files anew at offset 0, so a descriptor kept open
// reads the counters of now.
FileText preadFileText(int fd);

// base + "/" + relative, with no doubled separator.
std::string joinPath(const std::string& base, const std::string& relative);

}  // namespace platform
