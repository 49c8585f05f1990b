// The files of one memory cgroup directory, each read on its own: its limit,
// its usage and memory.stat, its swap room, and what the groups beside a path
// protect. Discovery (cgroup_discovery.h) puts them together.
//
// A file that is not there is an answer (no limit, no protection); any other
// failure, or text that makes no sense, is a FileProblem naming the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/cgroup_memory.h"

namespace platform::memory {

struct FileProblem {
    int error = 0;     // 0: none; else the errno, or EINVAL for text that makes no sense
    std::string path;  // the file behind it

    explicit operator bool() const { return error != 0; }
};

// A limit file as read: its text is kept, so that a later look can tell
// whether it changed.
struct LimitFileText {
    std::string path;
    bool present = false;
    std::string text;
};

struct GroupLimit {
    FileProblem problem;
    std::optional<std::uint64_t> limitBytes;  // none: the group has no limit
    CgroupLimitSource source = CgroupLimitSource::limitInBytes;
    // The files read: v1 memory.limit_in_bytes; v2 memory.max, memory.high.
    LimitFileText files[2];
    std::size_t fileCount = 0;
};

// v1: memory.limit_in_bytes; v2: the lower of memory.max and memory.high. v2's
// root has no limit files, nor a group whose parent does not pass the
// controller down: neither is a limit.
GroupLimit readGroupLimit(const std::string& dir, CgroupVersion version);

// The group's limit as its files' texts say (one LimitFileText per file, as
// readGroupLimit reads them): the same rule, for texts read again.
struct LimitFromTexts {
    bool valid = false;
    std::optional<std::uint64_t> limitBytes;
    CgroupLimitSource source = CgroupLimitSource::limitInBytes;
};
LimitFromTexts limitFromTexts(const LimitFileText* files, std::size_t count, CgroupVersion version);

struct GroupCounters {
    FileProblem problem;
    std::uint64_t usageBytes = 0;
    CgroupMemoryStat stat;
};

// The usage file (v1 memory.usage_in_bytes, v2 memory.current) and memory.stat.
GroupCounters readGroupCounters(const std::string& dir, CgroupVersion version);
std::string usageFileName(CgroupVersion version);

struct SwapRoom {
    FileProblem problem;
    std::optional<std::uint64_t> roomBytes;  // none: no swap limit (or no swap accounting)
};

// v2: memory.swap.max less memory.swap.current.
SwapRoom readSwapRoom(const std::string& dir);

struct Protection {
    FileProblem problem;
    std::uint64_t protectedBytes = 0;
};

// v2: what memory.min and memory.low shield in every group directly below
// `dir` except `onPath` (the process's way down): per group, the smaller of
// its memory.current and the larger of the two. A group that goes away while
// it is read (its files gone, or ENODEV from a removed group) shields nothing.
Protection readSiblingProtection(const std::string& dir, std::string_view onPath);

}  // namespace platform::memory
