/*
 * Reads a small file whole through system calls and joins paths under a base directory. The text
 * grows chunk by chunk until end of file; a read that ends in an error hands back that errno with
 * empty text, so a caller cannot parse half a file.
 */
#include "file_text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
constexpr std::size_t kChunkBytes = 16384;
}  // namespace

FileText readFileText(const std::string& path) {
    FileText result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    try {
        char chunk[kChunkBytes];
        for (;;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                result.error = errno;
                break;
            }
            if (got == 0) {
                break;
            }
            result.text.append(chunk, static_cast<std::size_t>(got));
            if (result.text.size() > kMaxFileBytes) {
                result.error = EFBIG;
                break;
            }
        }
    } catch (...) {
        // An append that runs out of memory is caught here so that the close below is still
        // reached.
        result.error = ENOMEM;
    }
    ::close(fd);
    if (result.error != 0) {
        result.text.clear();
    }
    return result;
}

// Leading slashes of relative are dropped, so an absolute path lands under base: "/mnt/" and
// "/proc" give "/mnt/proc", "/" and "/" give "/".
std::string joinPath(const std::string& base, const std::string& relative) {
    std::string_view tail = relative;
    while (!tail.empty() && tail.front() == '/') {
        tail.remove_prefix(1);
    }
    std::string joined = base;
    while (joined.size() > 1 && joined.back() == '/') {
        joined.pop_back();
    }
    if (tail.empty()) {
        return joined;
    }
    if (joined.empty() || joined.back() != '/') {
        joined += '/';
    }
    joined += tail;
    return joined;
}

}  // namespace platform
