#include "arena/purge_lock_holder.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <cstdio>

#include "memory/file_text.h"

namespace platform {

namespace {

// The next field of line from at on, blanks skipped; empty at its end.
std::string_view nextField(std::string_view line, std::size_t& at) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
        ++at;
    }
    return line.substr(start, at - start);
}

}  // namespace

std::optional<long> flockHolderIn(std::string_view procLocks, dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:123456 0 EOF": the file as the
    // kernel prints it, major and minor in hex, the inode in decimal.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", ::major(device), ::minor(device),
                  static_cast<unsigned long>(inode));
    std::size_t start = 0;
    while (start < procLocks.size()) {
        std::size_t end = procLocks.find('\n', start);
        if (end == std::string_view::npos) {
            end = procLocks.size();
        }
        const std::string_view line = procLocks.substr(start, end - start);
        start = end + 1;
        std::size_t at = 0;
        const std::string_view number = nextField(line, at);
        const std::string_view kind = nextField(line, at);
        if (number.empty() || kind != "FLOCK") {
            continue;  // another kind of lock, or a waiter ("->" before the kind)
        }
        nextField(line, at);  // ADVISORY or MANDATORY
        nextField(line, at);  // READ or WRITE
        const std::string_view pidText = nextField(line, at);
        if (nextField(line, at) != file) {
            continue;
        }
        long pid = 0;
        const auto [rest, error] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
        if (error == std::errc() && rest == pidText.data() + pidText.size() && pid > 0) {
            return pid;
        }
    }
    return std::nullopt;
}

std::optional<long> flockHolder(dev_t device, ino_t inode, const std::string& locksPath) {
    const FileText locks = readFileText(locksPath);
    if (locks.error != 0) {
        return std::nullopt;
    }
    return flockHolderIn(locks.text, device, inode);
}

}  // namespace platform
