// The memory cgroup files parsed, and the arithmetic of a limited group.
#include "memory/cgroup_memory.h"

#include <algorithm>
#include <array>

#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace platform::memory {

namespace {
// No machine has 4 EiB; v1 reports "no limit" as 2^63 minus a page.
constexpr std::uint64_t kUnlimitedBytes = std::uint64_t{1} << 62;
constexpr std::uint64_t kMarginFloorBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kMarginPercent = 1;

struct StatField {
    std::string_view v1Name;
    std::string_view v2Name;
    std::uint64_t CgroupMemoryStat::*member;
};

// parseCgroupMemoryStat tracks these rows by index and requires each one, so a row added here
// makes it reject any file that lacks that name. The v1 column holds the "total_" names, so v1's
// plain "active_anon" line matches no row and is passed over.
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

// Whether a comma-separated list ("rw,cpu,memory") holds item as a whole entry.
bool commaListHas(std::string_view list, std::string_view item) {
    std::size_t pos = 0;
    // The bound is <= so that the entry after the last comma is compared too, even an empty one.
    // In "rw,cpu" the second find has no comma to hit, end is clamped to 6, "cpu" is compared, and
    // pos 7 ends the loop.
    while (pos <= list.size()) {
        const std::size_t end = std::min(list.find(',', pos), list.size());
        if (list.substr(pos, end - pos) == item) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}
}  // namespace

std::optional<ProcessCgroups> parseProcessCgroups(std::string_view text) {
    const auto lines = text::completeLines(text);
    if (!lines) {
        return std::nullopt;
    }
    ProcessCgroups result;
    for (const auto line : *lines) {
        const std::size_t firstColon = line.find(':');
        // Only the first two colons split the line, since a group's path may itself hold one:
        // "4:memory:/a:b" gives the controllers "memory" and the path "/a:b".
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
        // Taken before the controllers are looked at, so a line that sets neither path still
        // counts; once false it stays false.
        result.everyGroupIsTheRoot = result.everyGroupIsTheRoot && path == "/";
        if (controllers.empty()) {
            if (line.substr(0, firstColon) == "0") {
                result.v2Path = std::string(path);
            }
            continue;
        }
        if (commaListHas(controllers, "memory")) {
            result.v1MemoryPath = std::string(path);
        }
    }
    return result;
}

std::optional<std::string> unescapeMountPath(std::string_view field) {
    std::string path;
    path.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            path.push_back(field[i]);
            continue;
        }
        // An escape takes four characters, the backslash and three digits. With fewer left,
        // field[i + k] would read past the end of the view.
        if (field.size() - i < 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            const char digit = field[i + k];
            if (digit < '0' || digit > '7') {
                return std::nullopt;
            }
            value = value * 8 + static_cast<unsigned>(digit - '0');
        }
        // Three octal digits reach 0777, which is 511; \377 (255) is the last that fits a byte.
        if (value > 0xFF) {
            return std::nullopt;
        }
        path.push_back(static_cast<char>(value));
        // Skips the three digits; the loop's own ++i steps past the backslash. For \040 the value
        // runs 0, 4, 32, a space.
        i += 3;
    }
    return path;
}

// Works in two passes: the first records every line's mount point and collects the memory mounts,
// the second drops the covered ones, which can't be known until the later lines are read.
std::optional<MountTable> parseMountTable(std::string_view mountinfo) {
    const auto lines = text::completeLines(mountinfo);
    if (!lines) {
        return std::nullopt;
    }
    MountTable table;
    std::vector<std::string>& mountPoints = table.mountPoints;
    std::vector<CgroupMount> memoryMounts;
    for (const auto line : *lines) {
        // "id parent major:minor root mountpoint options [optional...] - fstype source superoptions",
        // one space between fields; the source may be empty, and the optional
        // fields are of kinds that grow with the kernel.
        const auto parts = text::singleSpaceFields(line);
        // The first six fields are fixed, so a "-" counts as the separator only from index 6 on.
        // The min keeps the start of the search inside a shorter line.
        const auto separator = std::find(parts.begin() + std::min<std::ptrdiff_t>(6, std::ssize(parts)), parts.end(), "-");
        const bool cgroupLine = separator != parts.end() && separator + 1 != parts.end() &&
                                (separator[1] == "cgroup" || separator[1] == "cgroup2");
        auto mountPoint = parts.size() > 4 ? unescapeMountPath(parts[4]) : std::nullopt;
        if (mountPoint && mountPoint->starts_with('/')) {
            mountPoints.push_back(*mountPoint);
        } else {
            mountPoint.reset();
            // The placeholder keeps one entry per line, so that tableLine stays a valid index. It
            // can't hide a memory mount, whose own mount point starts with '/'.
            mountPoints.emplace_back();
        }
        if (!cgroupLine) {
            // The lines of other file systems say nothing about memory: one
            // that makes no sense is passed over, never a reason to fail.
            // A line whose separator sits too early is checked below if it
            // names a cgroup file system.
            const auto early = std::find(parts.begin(), parts.end(), "-");
            if (early == parts.end() || early + 1 == parts.end() || (early[1] != "cgroup" && early[1] != "cgroup2")) {
                continue;
            }
            return std::nullopt;  // a cgroup mount without its options: the controller's own line is unusable
        }
        // The separator and the three fields after it make 4. This must come before separator[3]
        // is read below, and it holds for v1 mounts of other controllers too: a malformed one
        // fails the whole table.
        if (parts.end() - separator != 4 || !mountPoint) {
            return std::nullopt;
        }
        std::optional<CgroupVersion> version;
        if (separator[1] == "cgroup2") {
            version = CgroupVersion::v2;
        } else if (commaListHas(separator[3], "memory")) {
            version = CgroupVersion::v1;
        }
        if (!version) {
            continue;
        }
        auto root = unescapeMountPath(parts[3]);
        if (!root || !root->starts_with('/')) {
            return std::nullopt;
        }
        // This line's mount point is already in the table, hence size() - 1.
        memoryMounts.push_back(CgroupMount{std::move(*mountPoint), std::move(*root), *version, mountPoints.size() - 1});
    }
    for (CgroupMount& mount : memoryMounts) {
        // The search starts one past the mount's own line, or each mount would find itself. The
        // covering mount may be of any file system: a tmpfs mounted later on the same directory
        // removes the cgroup mount beneath it. Only an equal path counts here, not a mount on a
        // parent directory.
        if (std::find(mountPoints.begin() + static_cast<std::ptrdiff_t>(mount.tableLine) + 1, mountPoints.end(),
                      mount.mountPoint) == mountPoints.end()) {
            table.memoryMounts.push_back(std::move(mount));
        }
    }
    return table;
}

std::optional<std::vector<CgroupMount>> parseMemoryMounts(std::string_view mountinfo) {
    auto table = parseMountTable(mountinfo);
    if (!table) {
        return std::nullopt;
    }
    // A member of a local is not moved implicitly on return; without std::move the vector would be
    // copied.
    return std::move(table->memoryMounts);
}

std::optional<CgroupLimit> parseCgroupLimit(std::string_view text, CgroupVersion version) {
    const auto line = singleLine(text);
    if (!line) {
        return std::nullopt;
    }
    if (version == CgroupVersion::v2 && *line == "max") {
        // An engaged result with no limitBytes means the file was read and sets no limit. Callers
        // must keep that apart from the outer nullopt, which means the text was unusable.
        return CgroupLimit{};
    }
    const auto bytes = text::parseDecimal(*line);
    if (!bytes) {
        return std::nullopt;
    }
    // With 4 KiB pages v1 writes 9223372036854771712, far above 2^62, and lands here.
    if (*bytes >= kUnlimitedBytes) {
        return CgroupLimit{};
    }
    return CgroupLimit{*bytes};
}

std::optional<std::uint64_t> parseCgroupBytes(std::string_view text) {
    const auto line = singleLine(text);
    if (!line) {
        return std::nullopt;
    }
    const auto bytes = text::parseDecimal(*line);
    // Unlike in parseCgroupLimit, a huge value is a failure here, as a usage has no "unlimited"
    // reading.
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
    bool hierarchicalLimitSeen = false;
    for (const auto line : *lines) {
        const auto parts = text::fields(line);
        // Applies to every line, also those whose name is not wanted, so one odd line rejects the
        // file.
        if (parts.size() != 2) {
            return std::nullopt;
        }
        const auto value = text::parseDecimal(parts[1]);
        if (!value) {
            return std::nullopt;
        }
        // Handled ahead of the table because its value may rightly be 2^62 or more, which the
        // table's check refuses.
        if (version == CgroupVersion::v1 && parts[0] == "hierarchical_memory_limit") {
            if (hierarchicalLimitSeen) {
                return std::nullopt;
            }
            hierarchicalLimitSeen = true;
            // The kernel writes "no limit" as 2^63 less a page, as in memory.limit_in_bytes.
            result.hierarchicalLimitBytes = *value < kUnlimitedBytes ? value : std::nullopt;
            continue;
        }
        for (std::size_t i = 0; i < kStatFields.size(); ++i) {
            const std::string_view name = version == CgroupVersion::v1 ? kStatFields[i].v1Name : kStatFields[i].v2Name;
            if (name != parts[0]) {
                continue;
            }
            // The bound also lets callers add two fields unchecked: the sum stays below 2^63.
            if (seen[i] || *value >= kUnlimitedBytes) {
                return std::nullopt;
            }
            result.*kStatFields[i].member = *value;
            seen[i] = true;
        }
    }
    // A field left at its default 0 would mislead: without the dirty line, dirty pages would count
    // as reclaimable.
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) {
        return std::nullopt;
    }
    return result;
}

std::uint64_t cleanInactiveFileBytes(std::uint64_t inactiveFileBytes, std::uint64_t dirtyBytes,
                                     std::uint64_t writebackBytes) {
    // One at a time: the host's counts are bounded by MemTotal alone, and a
    // sum of two may pass 2^64.
    const std::uint64_t notDirtyBytes = inactiveFileBytes - std::min(inactiveFileBytes, dirtyBytes);
    // With 100 MiB inactive, 30 dirty and 80 under writeback, 70 remain after the first step and 0
    // after this one, where a plain subtraction would wrap.
    return notDirtyBytes - std::min(notDirtyBytes, writebackBytes);
}

std::uint64_t safetyMarginBytes(std::uint64_t limitBytes) {
    // Dividing first keeps the product from overflowing. The floor applies up to a limit of 800
    // MiB, where 1% reaches 8 MiB.
    return std::max(limitBytes / 100 * kMarginPercent, kMarginFloorBytes);
}

std::uint64_t reclaimableFileBytes(const LimitingCgroup& cgroup) {
    const std::uint64_t cleanBytes =
        cleanInactiveFileBytes(cgroup.stat.inactiveFileBytes, cgroup.stat.dirtyBytes, cgroup.stat.writebackBytes);
    return cleanBytes - std::min(cleanBytes, cgroup.protectedBytes);
}

std::uint64_t takeableCgroupBytes(const LimitingCgroup& cgroup) {
    // Usage may read above the limit, for instance after the limit was lowered; the headroom is
    // then 0.
    const std::uint64_t headroomBytes = cgroup.limitBytes - std::min(cgroup.limitBytes, cgroup.usageBytes);
    return headroomBytes + reclaimableFileBytes(cgroup);
}

std::uint64_t safeCgroupBytes(const LimitingCgroup& cgroup) {
    const std::uint64_t takeableBytes = takeableCgroupBytes(cgroup);
    // A limit of 1000 MiB with 900 used and 50 reclaimable leaves 150 to take, less a margin of
    // 10: 140 MiB. With 995 used and nothing reclaimable, 5 is below the margin and the result is
    // 0.
    return takeableBytes - std::min(takeableBytes, safetyMarginBytes(cgroup.limitBytes));
}

}  // namespace platform::memory
