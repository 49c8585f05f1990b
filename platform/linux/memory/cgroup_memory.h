// The memory cgroup files: parsing them (pure) and the arithmetic of a
// limited group. Finding the group is cgroup_discovery.h's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::memory {

enum class CgroupVersion { v1, v2 };

// The memory cgroup paths named in /proc/self/cgroup, relative to their mount.
struct ProcessCgroups {
    std::optional<std::string> v1MemoryPath;  // the line whose controller list holds "memory"
    std::optional<std::string> v2Path;        // the "0::" line
    // Every line names the root group "/": the process is in no group below
    // it, whatever the controller.
    bool everyGroupIsTheRoot = true;
};

// nullopt when a line is not "id:controllers:/path", or the text is empty or cut short.
std::optional<ProcessCgroups> parseProcessCgroups(std::string_view text);

// One mount of a cgroup hierarchy that holds the memory controller, from a
// line of /proc/self/mountinfo.
struct CgroupMount {
    std::string mountPoint;  // octal escapes undone
    // The group the mount shows, as a path from this process's cgroup
    // namespace root (the kernel writes it so): "/" for a mount made inside
    // the namespace, "/docker/<id>" for a mount of part of the tree, and
    // "/..", "/../.." where the mount shows groups above the namespace root.
    std::string root;
    CgroupVersion version = CgroupVersion::v1;
    std::size_t tableLine = 0;  // its line in the mount table, from 0
};

// The mount table as far as the discovery needs it.
struct MountTable {
    // Every line's mount point, in the table's order: a later mount covers
    // what an earlier one shows at or below its mount point. "" for a line
    // whose mount point is unreadable or not absolute.
    std::vector<std::string> mountPoints;
    // The memory controller's mounts: every cgroup2 mount, and every cgroup
    // (v1) mount whose super options name "memory", in the table's order,
    // without those that a later mount on the same mount point hides.
    std::vector<CgroupMount> memoryMounts;
};

// Fields are split on single spaces (a mount source may be empty) and
// optional fields of any kind are skipped; lines about other file systems
// never fail, whatever they hold. nullopt when a cgroup line lacks its
// fields, a cgroup mount's path has a bad escape or is no absolute path, or
// the text is empty or cut short.
std::optional<MountTable> parseMountTable(std::string_view mountinfo);

// parseMountTable's memoryMounts alone.
std::optional<std::vector<CgroupMount>> parseMemoryMounts(std::string_view mountinfo);

// A mountinfo path field with the kernel's octal escapes (\040 space, \011
// tab, \012 newline, \134 backslash) undone; nullopt for a '\' that is not
// followed by three octal digits.
std::optional<std::string> unescapeMountPath(std::string_view field);

// A limit file: v1 memory.limit_in_bytes (a number; the kernel writes
// 2^63 - pagesize for "none") or v2 memory.max, memory.high, memory.swap.max
// ("max" or a number).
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
    // v1's hierarchical_memory_limit: the least limit of the group and every
    // ancestor up to the hierarchy's root, those no mount shows included.
    // None: no limit anywhere on the way up, or a file without the line.
    std::optional<std::uint64_t> hierarchicalLimitBytes;
};

// nullopt when a line is not "name number", a field is missing or repeated,
// a value is at or above 2^62 (hierarchical_memory_limit's "no limit" aside),
// or the text is empty or cut short.
std::optional<CgroupMemoryStat> parseCgroupMemoryStat(std::string_view text, CgroupVersion version);

// Which file set a group's limit. On v2 the kernel throttles every
// allocation above memory.high, so the lower of high and max is the limit.
// hierarchicalLimit: v1 memory.stat's hierarchical_memory_limit, a limit set
// above the highest group in sight.
enum class CgroupLimitSource { limitInBytes, memoryMax, memoryHigh, hierarchicalLimit };

// A limited memory cgroup and its readings.
struct LimitingCgroup {
    std::string path;  // the directory in the cgroup tree
    CgroupVersion version = CgroupVersion::v1;
    std::uint64_t limitBytes = 0;
    std::uint64_t usageBytes = 0;
    CgroupMemoryStat stat;
    CgroupLimitSource limitSource = CgroupLimitSource::limitInBytes;
    // v2: the least swap room (memory.swap.max - memory.swap.current) of the
    // process's group and its ancestors; none: no swap limit among them.
    std::optional<std::uint64_t> swapRoomBytes;
    // v2: what memory.min and memory.low shield in the groups below this one
    // that are not on the process's own path (its siblings, its ancestors'
    // siblings): per group, the smaller of its usage and its protection.
    // Reclaim under this limit cannot take it (min) or takes it only by
    // breaking the promise (low): its cache is no cache to count on.
    std::uint64_t protectedBytes = 0;
};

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

// The clean inactive file pages that reclaim under the limit may take:
// cleanInactiveFileBytes less the protected memory (none below 0).
std::uint64_t reclaimableFileBytes(const LimitingCgroup& cgroup);

// What anyone may still take inside the cgroup before it must OOM-kill:
// limit - usage + reclaimable file.
std::uint64_t takeableCgroupBytes(const LimitingCgroup& cgroup);

// What the arena may take inside the cgroup: takeableCgroupBytes - margin,
// never below 0.
std::uint64_t safeCgroupBytes(const LimitingCgroup& cgroup);

}  // namespace platform::memory
