// One cgroup v2 group's file cache reclaimed through its memory.reclaim, never
// by swapping.
#include "group_reclaim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "io/unique_fd.h"
#include "memory/cgroup_memory.h"
#include "memory/file_text.h"
#include "memory/memory_counters.h"
#include "plugin/file_system_flush.h"

namespace platform::disk_buffers {

namespace {

// Returns 0 or an errno value, the result ReclaimWrite promises to askMemoryReclaim. An
// interrupted write is repeated with the whole text.
int writeAll(int fd, const std::string& text) {
    ssize_t written = -1;
    do {
        // The kernel reclaims inside this write and returns when done.
        written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        return errno;
    }
    // A short count becomes EIO instead of a second write of the remainder, which the kernel would
    // parse as a request of its own.
    return static_cast<std::size_t>(written) == text.size() ? 0 : EIO;
}

// The machine's SwapTotal; none when /proc/meminfo cannot be read.
std::optional<std::uint64_t> hostSwapTotalBytes(const std::string& procRoot) {
    const FileText meminfo = readFileText(joinPath(procRoot, "proc/meminfo"));
    if (meminfo.error != 0) {
        return std::nullopt;
    }
    const auto fields = memory::parseMeminfoFields(meminfo.text);
    // Unreadable or unparsable text gives nullopt, not 0, because groupMaySwap takes 0 as proof
    // that the machine has no swap.
    return fields ? std::optional<std::uint64_t>(fields->swapTotalBytes) : std::nullopt;
}

}  // namespace

std::string reclaimRequest(std::uint64_t fileBytes, bool withSwappiness) {
    // For 4096 bytes this gives "4096 swappiness=0", or just "4096".
    return std::to_string(fileBytes) + (withSwappiness ? " swappiness=0" : "");
}

bool groupMaySwap(std::optional<std::uint64_t> hostSwapTotalBytes, std::optional<std::uint64_t> swapRoomBytes) {
    // An absent value stands in as 1, so only a known 0 on either side rules swapping out: (none,
    // none) is true, (none, 0) is false.
    return hostSwapTotalBytes.value_or(1) > 0 && swapRoomBytes.value_or(1) > 0;
}

int askMemoryReclaim(std::uint64_t fileBytes, bool maySwap, const ReclaimWrite& write) {
    int error = write(reclaimRequest(fileBytes, true));
    if (error == EINVAL) {
        // After EINVAL, maySwap true ends here without a second write; with false, the plain
        // request's own result replaces the EINVAL.
        error = maySwap ? EOPNOTSUPP : write(reclaimRequest(fileBytes, false));
    }
    return error == EAGAIN ? 0 : error;
}

int reclaimGroupFileCache(const std::string& groupDirectory, std::optional<std::uint64_t> swapRoomBytes,
                          const std::string& procRoot) {
    io::UniqueFd reclaim(::open(joinPath(groupDirectory, "memory.reclaim").c_str(), O_WRONLY | O_CLOEXEC));
    if (!reclaim) {
        return errno;
    }
    const std::string statPath = joinPath(groupDirectory, "memory.stat");
    const FileText statText = readFileText(statPath);
    if (statText.error != 0) {
        return statText.error;
    }
    const auto stat = memory::parseCgroupMemoryStat(statText.text, memory::CgroupVersion::v2);
    if (!stat) {
        return EINVAL;
    }
    const std::uint64_t fileBytes = stat->activeFileBytes + stat->inactiveFileBytes;
    // With no file pages there is nothing to ask for, so both the flush and the write are skipped.
    if (fileBytes == 0) {
        return 0;
    }
    if (stat->dirtyBytes + stat->writebackBytes > 0) {
        flushFileSystems(procRoot);
    }
    const bool maySwap = groupMaySwap(hostSwapTotalBytes(procRoot), swapRoomBytes);
    const int error = askMemoryReclaim(
        fileBytes, maySwap, [&reclaim](const std::string& request) { return writeAll(reclaim.get(), request); });
    // Closed by hand to see the result of close; a reclaim error still takes precedence over it.
    const int closeResult = reclaim.reset();
    if (error != 0) {
        return error;
    }
    return closeResult == 0 ? 0 : errno;
}

}  // namespace platform::disk_buffers
