/*
 * Finds the memory cgroup that leaves the process the least room and works out how many bytes can
 * still be taken there. findLimitingCgroup reads the process's group paths, picks the v1 or v2
 * hierarchy that carries the memory controller, then walks from the process's own group up to the
 * mount root, reading limit, usage and statistics at each level. The parsers work on text alone
 * and reject what they don't fully understand, which the search reports as EINVAL. "No limit" is
 * kept apart from "could not be read" throughout: the first is an empty result, the second an
 * error that drops whatever was found so far.
 */
#include "cgroup_memory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <vector>

#include "file_text.h"
#include "text_fields.h"

namespace platform::memory {

namespace {
// No machine has 4 EiB; v1 reports "no limit" as 2^63 minus a page.
constexpr std::uint64_t kUnlimitedBytes = std::uint64_t{1} << 62;
// The floor decides for limits below 800 MiB, where one percent would come to less than 8 MiB.
constexpr std::uint64_t kMarginFloorBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kMarginPercent = 1;

// Ties one statistic's name in each cgroup version to the member that receives it. The v1 names
// carry "total_" because the plain v1 counters leave out child groups, whereas v2 counters already
// include them.
struct StatField {
    std::string_view v1Name;
    std::string_view v2Name;
    std::uint64_t CgroupMemoryStat::*member;
};

constexpr std::array<StatField, 7> kStatFields{{
    {"total_active_anon", "active_anon", &CgroupMemoryStat::activeAnonBytes},
    {"total_inactive_anon", "inactive_anon", &CgroupMemoryStat::inactiveAnonBytes},
    {"total_active_file", "active_file", &CgroupMemoryStat::activeFileBytes},
    {"total_inactive_file", "inactive_file", &CgroupMemoryStat::inactiveFileBytes},
    {"total_unevictable", "unevictable", &CgroupMemoryStat::unevictableBytes},
    {"total_dirty", "file_dirty", &CgroupMemoryStat::dirtyBytes},
    {"total_writeback", "file_writeback", &CgroupMemoryStat::writebackBytes},
}};

// The single line of a one-value cgroup file, without its '\n'.
std::optional<std::string_view> singleLine(std::string_view text) {
    const auto lines = text::completeLines(text);
    if (!lines || lines->size() != 1) {
        return std::nullopt;
    }
    return lines->front();
}

// Any stat failure counts as "no directory", a refused permission as much as a missing name.
// Symbolic links are followed.
bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Empty parts vanish, so "/a//b/" gives "a" and "b", and "/" gives no component at all.
std::vector<std::string> pathComponents(std::string_view path) {
    std::vector<std::string> components;
    std::size_t pos = 0;
    while (pos < path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        if (end > pos) {
            components.emplace_back(path.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return components;
}

// Joins the components in [begin, end) under root; an empty range gives root itself, which is how
// the search reaches the mount root.
std::string joinComponents(const std::string& root, const std::vector<std::string>& components, std::size_t begin,
                           std::size_t end) {
    std::string path = root;
    for (std::size_t i = begin; i < end; ++i) {
        path = joinPath(path, components[i]);
    }
    return path;
}

// An unreadable controller list means "not here", so that the caller can try its next mount point.
bool hasMemoryController(const std::string& mountRoot) {
    const FileText controllers = readFileText(joinPath(mountRoot, "cgroup.controllers"));
    if (controllers.error != 0) {
        return false;
    }
    const std::string_view firstLine = std::string_view(controllers.text).substr(0, controllers.text.find('\n'));
    const auto names = text::fields(firstLine);
    return std::find(names.begin(), names.end(), "memory") != names.end();
}

struct Hierarchy {
    std::string mountRoot;
    CgroupVersion version;
    std::string relativePath;
};

// A v1 memory path wins over a v2 one: a controller belongs to one hierarchy at a time, so on a
// hybrid system the v2 path says nothing about memory limits. Without a usable mount the result is
// empty, which the search treats as no limit rather than as an error.
std::optional<Hierarchy> memoryHierarchy(const ProcessCgroups& cgroups, const std::string& cgroupRoot) {
    if (cgroups.v1MemoryPath) {
        const std::string mount = joinPath(cgroupRoot, "memory");
        if (!isDirectory(mount)) {
            return std::nullopt;
        }
        return Hierarchy{mount, CgroupVersion::v1, *cgroups.v1MemoryPath};
    }
    if (cgroups.v2Path) {
        // A pure v2 system mounts at the root; a hybrid one under "unified".
        for (const std::string& mount : {cgroupRoot, joinPath(cgroupRoot, "unified")}) {
            if (hasMemoryController(mount)) {
                return Hierarchy{mount, CgroupVersion::v2, *cgroups.v2Path};
            }
        }
    }
    return std::nullopt;
}

// Three outcomes: error set, limited set, or neither, which means the group was read and has no
// limit.
struct GroupReading {
    int error = 0;
    std::optional<LimitingCgroup> limited;
};

// The readings of one group, or nothing when it has no limit.
GroupReading readGroup(const std::string& dir, CgroupVersion version) {
    const bool v1 = version == CgroupVersion::v1;
    GroupReading reading;
    const FileText limitText = readFileText(joinPath(dir, v1 ? "memory.limit_in_bytes" : "memory.max"));
    if (limitText.error == ENOENT) {
        // v2's root has no memory.max, nor a group whose parent does not pass
        // the controller down: neither is a limit.
        return reading;
    }
    if (limitText.error != 0) {
        reading.error = limitText.error;
        return reading;
    }
    const auto limit = parseCgroupLimit(limitText.text, version);
    if (!limit) {
        reading.error = EINVAL;
        return reading;
    }
    if (!limit->limitBytes) {
        return reading;
    }

    // Read only once a limit is known. From here a missing file is an error, ENOENT included: the
    // group has a limit, but its room can't be computed.
    const FileText usageText = readFileText(joinPath(dir, v1 ? "memory.usage_in_bytes" : "memory.current"));
    const FileText statText = readFileText(joinPath(dir, "memory.stat"));
    if (usageText.error != 0 || statText.error != 0) {
        reading.error = usageText.error != 0 ? usageText.error : statText.error;
        return reading;
    }
    const auto usage = parseCgroupBytes(usageText.text);
    const auto stat = parseCgroupMemoryStat(statText.text, version);
    if (!usage || !stat) {
        reading.error = EINVAL;
        return reading;
    }
    reading.limited = LimitingCgroup{dir, version, *limit->limitBytes, *usage, *stat};
    return reading;
}
}  // namespace

// Lines have the form "id:controllers:path". "4:cpu,memory:/a" sets the v1 path to "/a", and
// "0::/b" sets the v2 path to "/b". Only the first two colons separate fields, so a path may
// contain more of them. One malformed line rejects the whole text.
std::optional<ProcessCgroups> parseProcessCgroups(std::string_view text) {
    const auto lines = text::completeLines(text);
    if (!lines) {
        return std::nullopt;
    }
    ProcessCgroups result;
    for (const auto line : *lines) {
        const std::size_t firstColon = line.find(':');
        const std::size_t secondColon =
            firstColon == std::string_view::npos ? std::string_view::npos : line.find(':', firstColon + 1);
        if (secondColon == std::string_view::npos || !text::parseDecimal(line.substr(0, firstColon))) {
            return std::nullopt;
        }
        const std::string_view controllers = line.substr(firstColon + 1, secondColon - firstColon - 1);
        const std::string_view path = line.substr(secondColon + 1);
        if (!path.starts_with('/')) {
            return std::nullopt;
        }
        if (controllers.empty()) {
            if (line.substr(0, firstColon) == "0") {
                result.v2Path = std::string(path);
            }
            continue;
        }
        std::size_t pos = 0;
        while (pos <= controllers.size()) {
            const std::size_t end = std::min(controllers.find(',', pos), controllers.size());
            if (controllers.substr(pos, end - pos) == "memory") {
                result.v1MemoryPath = std::string(path);
            }
            pos = end + 1;
        }
    }
    return result;
}

// An empty optional means unreadable text, whereas a CgroupLimit without limitBytes means no
// limit. The v1 value 9223372036854771712 is above 2^62 and so counts as no limit.
std::optional<CgroupLimit> parseCgroupLimit(std::string_view text, CgroupVersion version) {
    const auto line = singleLine(text);
    if (!line) {
        return std::nullopt;
    }
    if (version == CgroupVersion::v2 && *line == "max") {
        return CgroupLimit{};
    }
    const auto bytes = text::parseDecimal(*line);
    if (!bytes) {
        return std::nullopt;
    }
    if (*bytes >= kUnlimitedBytes) {
        return CgroupLimit{};
    }
    return CgroupLimit{*bytes};
}

// Unlike a limit, a usage of 2^62 or more has no special meaning and is refused, which keeps later
// sums within 64 bits.
std::optional<std::uint64_t> parseCgroupBytes(std::string_view text) {
    const auto line = singleLine(text);
    if (!line) {
        return std::nullopt;
    }
    const auto bytes = text::parseDecimal(*line);
    if (!bytes || *bytes >= kUnlimitedBytes) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<CgroupMemoryStat> parseCgroupMemoryStat(std::string_view text, CgroupVersion version) {
    const auto lines = text::completeLines(text);
    if (!lines) {
        return std::nullopt;
    }
    CgroupMemoryStat result;
    std::array<bool, kStatFields.size()> seen{};
    for (const auto line : *lines) {
        const auto parts = text::fields(line);
        if (parts.size() != 2) {
            return std::nullopt;
        }
        const auto value = text::parseDecimal(parts[1]);
        if (!value) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < kStatFields.size(); ++i) {
            const std::string_view name = version == CgroupVersion::v1 ? kStatFields[i].v1Name : kStatFields[i].v2Name;
            if (name != parts[0]) {
                continue;
            }
            // A repeated field is refused, since nothing tells which of the two values holds.
            if (seen[i] || *value >= kUnlimitedBytes) {
                return std::nullopt;
            }
            result.*kStatFields[i].member = *value;
            seen[i] = true;
        }
    }
    // All the fields in the table must have appeared: one left at its default would pass for a
    // real reading and skew the room computed from it.
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
        return std::nullopt;
    }
    return result;
}

// Dirty and writeback pages can't be dropped before they are written out. Their counts cover
// active pages too, so taking them wholly off the inactive list errs on the low side: 100 MiB
// inactive with 30 dirty and 20 in writeback leaves 50, and a larger sum leaves 0.
std::uint64_t cleanInactiveFileBytes(std::uint64_t inactiveFileBytes, std::uint64_t dirtyBytes,
                                     std::uint64_t writebackBytes) {
    // Both inputs stay below 2^62 (the parsers' bound), so the sum cannot overflow.
    return inactiveFileBytes - std::min(inactiveFileBytes, dirtyBytes + writebackBytes);
}

std::uint64_t safetyMarginBytes(std::uint64_t limitBytes) {
    return std::max(limitBytes / 100 * kMarginPercent, kMarginFloorBytes);
}

std::uint64_t takeableCgroupBytes(const LimitingCgroup& cgroup) {
    // Usage can exceed the limit, for instance after the limit was lowered or because the two
    // files are read at different moments; the min turns that into zero headroom instead of a
    // wrapped, huge number.
    const std::uint64_t headroomBytes = cgroup.limitBytes - std::min(cgroup.limitBytes, cgroup.usageBytes);
    return headroomBytes +
           cleanInactiveFileBytes(cgroup.stat.inactiveFileBytes, cgroup.stat.dirtyBytes, cgroup.stat.writebackBytes);
}

// With a 1 GiB limit, 900 MiB used and 50 MiB of clean inactive cache, 174 MiB can be taken; the
// margin of about 10.2 MiB leaves some 163.8 MiB. Room smaller than the margin gives 0.
std::uint64_t safeCgroupBytes(const LimitingCgroup& cgroup) {
    const std::uint64_t takeableBytes = takeableCgroupBytes(cgroup);
    return takeableBytes - std::min(takeableBytes, safetyMarginBytes(cgroup.limitBytes));
}

CgroupSearch findLimitingCgroup(const std::string& procRoot, const std::string& cgroupRoot) {
    CgroupSearch search;
    try {
        const FileText selfText = readFileText(joinPath(procRoot, "proc/self/cgroup"));
        if (selfText.error == ENOENT) {
            return search;  // a kernel without cgroups
        }
        if (selfText.error != 0) {
            search.error = selfText.error;
            return search;
        }
        const auto cgroups = parseProcessCgroups(selfText.text);
        if (!cgroups) {
            search.error = EINVAL;
            return search;
        }
        const auto hierarchy = memoryHierarchy(*cgroups, cgroupRoot);
        if (!hierarchy) {
            return search;
        }

        const std::vector<std::string> components = pathComponents(hierarchy->relativePath);
        std::size_t first = 0;
        // In a container the kernel may name a path whose leading part isn't visible under the
        // mount. Leading components are dropped until the rest exists: for "/a/b/c" with only
        // "b/c" present, first becomes 1. If nothing matches, only the mount root is read.
        while (first < components.size() &&
               !isDirectory(joinComponents(hierarchy->mountRoot, components, first, components.size()))) {
            ++first;
        }

        std::optional<std::uint64_t> tightestSafeBytes;
        // A limit on a parent binds its children too, so each level up to the root is read; in the
        // example above "b/c", then "b", then the root. The exit test sits before the decrement,
        // as end is unsigned and would wrap below 0.
        for (std::size_t end = components.size();; --end) {
            const std::string dir = joinComponents(hierarchy->mountRoot, components, first, std::max(first, end));
            GroupReading reading = readGroup(dir, hierarchy->version);
            if (reading.error != 0) {
                // A group that can't be read might be the tightest one, so a limit found further
                // down is discarded rather than reported as the answer.
                search.error = reading.error;
                search.limiting.reset();
                return search;
            }
            if (reading.limited) {
                const std::uint64_t safeBytes = safeCgroupBytes(*reading.limited);
                // Groups are compared by the room left, not by the limit: a nearly full parent
                // with a large limit can bind before a small, empty child. On a tie the deeper
                // group stays.
                if (!tightestSafeBytes || safeBytes < *tightestSafeBytes) {
                    tightestSafeBytes = safeBytes;
                    search.limiting = std::move(reading.limited);
                }
            }
            if (end <= first) {
                break;
            }
        }
    } catch (...) {
        // Whatever was thrown, the caller sees an error code and no half-finished result.
        search.error = ENOMEM;
        search.limiting.reset();
    }
    return search;
}

}  // namespace platform::memory
