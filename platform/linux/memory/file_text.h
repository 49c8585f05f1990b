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

// base + "/" + relative, with no doubled separator.
std::string joinPath(const std::string& base, const std::string& relative);

}  // namespace platform
