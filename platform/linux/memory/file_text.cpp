// Whole /proc and cgroup files read into text, by path or through an open
// descriptor.
#include "memory/file_text.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "io/unique_fd.h"

namespace platform {

namespace {
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
// The first read's room; grown by doubling. The text is read straight into the
// string, with no buffer on the stack: ramsweep must run in a 16 KiB stack,
// as small programs do (prlimit --stack=16384).
constexpr std::size_t kFirstReadBytes = 4096;
}  // namespace

// Reads from offset 0 without moving the descriptor's position, so the same descriptor can be read
// again. On any error the text is cleared, so no partial text gets out.
FileText preadFileText(int fd) {
    FileText result;
    try {
        std::size_t used = 0;
        result.text.resize(kFirstReadBytes);
        for (;;) {
            // A full buffer does not prove the end of the file, so it doubles until pread returns
            // 0. A file of exactly 4 MiB is accepted; one byte more gives EFBIG.
            if (used == result.text.size()) {
                if (used > kMaxFileBytes) {
                    result.error = EFBIG;
                    break;
                }
                result.text.resize(2 * used);
            }
            const ssize_t got = ::pread(fd, result.text.data() + used, result.text.size() - used,
                                        static_cast<off_t>(used));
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
            used += static_cast<std::size_t>(got);
        }
        result.text.resize(used);
        if (result.error == 0 && used > kMaxFileBytes) {
            result.error = EFBIG;
        }
    } catch (...) {
        result.error = ENOMEM;
    }
    if (result.error != 0) {
        result.text.clear();
    }
    return result;
}

FileText readFileText(const std::string& path) {
    const io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return FileText{errno, {}};
    }
    return preadFileText(fd.get());
}

// Leaves exactly one slash at the joint: "/a/" and "/b" give "/a/b", "/" and "b" give "/b", and
// "/a" with "/" gives "/a".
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
