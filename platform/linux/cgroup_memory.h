// The memory cgroup that limits this process: parsing its files (pure) and
// finding it in a cgroup tree whose root is a parameter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::memory {

enum class CgroupVersion { v1, v2 };

// The memory cgroup paths named in /proc/self/cgroup, relative to their mount.
struct ProcessCgroups {
    std::optional<std::string> v1MemoryPath;  // the line whose controller list holds "memory"
    std::optional<std::string> v2Path;        // the "0::" line
};

// nullopt when a line is not "id:controllers:/path", or the text is empty or cut short.
std::optional<ProcessCgroups> parseProcessCgroups(std::string_view text);

// A limit file: v1 memory.limit_in_bytes (a number; the kernel writes
// 2^63 - pagesize for "none") or v2 memory.max ("max" or a number).
// nullopt for "no limit", which is any value of 2^62 bytes or more: no machine
// has that much memory, and v1's "none" differs with the page size.
struct CgroupLimit {
    std::optional<std::uint64_t> limitBytes;
};
std::optional<CgroupLimit> parseCgroupLimit(std::string_view text, CgroupVersion version);

// A single byte count (v1 memory.usage_in_bytes, v2 memory.current).
// nullopt for junk or anything at or above 2^62.
std::optional<std::uint64_t> parseCgroupBytes(std::string_view text);

// The memory.stat lines that matter, in bytes. v1 uses the "total_" lines,
// which include the cgroup's descendants as v2's lines always do.
struct CgroupMemoryStat {
    std::uint64_t activeAnonBytes = 0;
    std::uint64_t inactiveAnonBytes = 0;
    std::uint64_t activeFileBytes = 0;
    std::uint64_t inactiveFileBytes = 0;
    std::uint64_t unevictableBytes = 0;
    std::uint64_t dirtyBytes = 0;
    std::uint64_t writebackBytes = 0;
};

// nullopt when a line is not "name number", a field is missing or repeated,
// a value is at or above 2^62, or the text is empty or cut short.
std::optional<CgroupMemoryStat> parseCgroupMemoryStat(std::string_view text, CgroupVersion version);

// A limited memory cgroup and its readings.
struct LimitingCgroup {
    std::string path;  // the directory in the cgroup tree
    CgroupVersion version = CgroupVersion::v1;
    std::uint64_t limitBytes = 0;
    std::uint64_t usageBytes = 0;
    CgroupMemoryStat stat;
};

struct CgroupSearch {
    int error = 0;  // 0, the errno of a failed read, or EINVAL for a bad file
    std::optional<LimitingCgroup> limiting;  // none: no memory cgroup limits the process
};

// Finds the limiting cgroup of the process described by procRoot's
// proc/self/cgroup, in the tree mounted at cgroupRoot (v1: its "memory"
// directory; v2: itself or its "unified" directory, whichever has the memory
// controller). Walks from the process's group to the root; of the groups with
// a limit it takes the one with the least safe headroom (safeCgroupBytes),
// the nearest on a tie: a limit higher up that siblings have nearly used up
// binds before the process's own.
// When the process's group is not in the tree (a container that sees only
// its own part of the hierarchy), the longest tail of its path that exists is
// taken, down to the mount root itself.
CgroupSearch findLimitingCgroup(const std::string& procRoot, const std::string& cgroupRoot);

// The part of the inactive file pages that reclaim can drop at once: dirty and
// writeback pages must be written first, and under a v1 limit reclaim waits
// for that, so they are never counted (whichever LRU list they are on).
std::uint64_t cleanInactiveFileBytes(std::uint64_t inactiveFileBytes, std::uint64_t dirtyBytes,
                                     std::uint64_t writebackBytes);

// Kept back from every limit: max(1% of the limit, 8 MiB). The kernel charges
// a transparent huge page 2 MiB at once and memory cgroup charges in per-CPU
// batches of 64 pages, the page tables of the touched memory are charged too
// (about 0.2% with 4 KiB pages), and other processes allocate between a
// reading and the touch: 1% covers the proportional part at any size, 8 MiB
// the fixed part on small limits.
std::uint64_t safetyMarginBytes(std::uint64_t limitBytes);

// What anyone may still take inside the cgroup before it must OOM-kill:
// limit - usage + clean inactive file.
std::uint64_t takeableCgroupBytes(const LimitingCgroup& cgroup);

// What the arena may take inside the cgroup: takeableCgroupBytes - margin,
// never below 0.
std::uint64_t safeCgroupBytes(const LimitingCgroup& cgroup);

}  // namespace platform::memory
