// The pid holding a purge lock file, read from the kernel's table of locks (purge_lock_holder.h).
#include "arena/purge_lock_holder.h"

#include <sys/sysmacros.h>

#include <climits>
#include <cstdio>
#include <vector>

#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform {

std::optional<long> flockHolderIn(std::string_view procLocks, dev_t device, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:123456 0 EOF": the file as the
    // kernel prints it, major and minor in hex, the inode in decimal.
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", ::major(device), ::minor(device),
                  static_cast<unsigned long>(inode));
    const auto lines = text::completeLines(procLocks);
    if (!lines) {
        return std::nullopt;
    }
    for (const std::string_view line : *lines) {
        // A waiter has "->" before the kind, so its kind is no FLOCK.
        const std::vector<std::string_view> field = text::fields(line);
        if (field.size() < 6 || field[1] != "FLOCK" || field[5] != file) {
            continue;
        }
        const auto pid = text::parseDecimal(field[4]);
        if (pid && *pid > 0 && *pid <= static_cast<std::uint64_t>(LONG_MAX)) {
            return static_cast<long>(*pid);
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
