// The files of one memory cgroup folder, each read on its own.
#include "memory/cgroup_group_files.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "memory/file_text.h"

namespace platform::memory {

namespace {
// A file that went with its group: not there when opened (ENOENT), or
// removed after (ENODEV from a removed cgroup's open file).
bool goneWithItsGroup(int error) {
    return error == ENOENT || error == ENODEV;
}

// Three outcomes: a non-zero error is a failed read, error 0 without text is a missing file, and
// error 0 with text is a file that was read, even if it held nothing.
struct OptionalText {
    int error = 0;
    std::optional<std::string> text;  // none: not there
};

OptionalText readIfPresent(const std::string& path) {
    FileText file = readFileText(path);
    // Only ENOENT counts as an answer here. ENODEV stays an error, so a group removed in the
    // middle of a read is reported as a problem and not taken for one without a limit.
    if (file.error == ENOENT) {
        return {};
    }
    if (file.error != 0) {
        return {file.error, std::nullopt};
    }
    return {0, std::move(file.text)};
}

// One limit file's value: none for "no limit"; a FileProblem for junk.
struct LimitValue {
    // False by default, so that a plain {} means junk; the callers that read files turn it into
    // EINVAL with the path.
    bool valid = false;
    std::optional<std::uint64_t> bytes;
};

LimitValue limitValue(const LimitFileText& file, CgroupVersion version) {
    if (!file.present) {
        return {true, std::nullopt};
    }
    const auto limit = parseCgroupLimit(file.text, version);
    if (!limit) {
        return {};
    }
    // The text can parse and still state no limit; bytes is then empty, the same result as for a
    // missing file.
    return {true, limit->limitBytes};
}
}  // namespace

// Works on the texts alone and opens nothing. The order of the array matters: on v2 index 0 must
// be memory.max and index 1 memory.high, because the source is told from the index.
LimitFromTexts limitFromTexts(const LimitFileText* files, std::size_t count, CgroupVersion version) {
    LimitFromTexts result;
    const bool v1 = version == CgroupVersion::v1;
    for (std::size_t i = 0; i < count; ++i) {
        const LimitValue value = limitValue(files[i], version);
        // One junk text discards the whole result, even a limit already found, since the
        // unreadable file might hold the lower one.
        if (!value.valid) {
            return {};
        }
        // With memory.max at 8 GiB and memory.high at 6 GiB, the first pass stores 8 and the
        // second replaces it with 6 and memoryHigh. The comparison is strict, so equal values keep
        // memoryMax.
        if (value.bytes && (!result.limitBytes || *value.bytes < *result.limitBytes)) {
            result.limitBytes = value.bytes;
            result.source = v1        ? CgroupLimitSource::limitInBytes
                            : i == 0 ? CgroupLimitSource::memoryMax
                                     : CgroupLimitSource::memoryHigh;
        }
    }
    result.valid = true;
    return result;
}

GroupLimit readGroupLimit(const std::string& dir, CgroupVersion version) {
    GroupLimit result;
    const bool v1 = version == CgroupVersion::v1;
    const char* const names[] = {v1 ? "memory.limit_in_bytes" : "memory.max", "memory.high"};
    result.fileCount = v1 ? 1 : 2;
    for (std::size_t i = 0; i < result.fileCount; ++i) {
        // A reference into the result, so the path and text stay with the caller. After an early
        // return fileCount may also cover an entry not yet filled in, so problem has to be checked
        // first.
        LimitFileText& file = result.files[i];
        file.path = joinPath(dir, names[i]);
        OptionalText read = readIfPresent(file.path);
        if (read.error != 0) {
            result.problem = {read.error, file.path};
            return result;
        }
        file.present = read.text.has_value();
        file.text = read.text.value_or("");
        // Checked file by file because limitFromTexts does not say which text was junk. Once the
        // loop ends every text has parsed, which is why limit.valid is not tested below.
        if (!limitValue(file, version).valid) {
            result.problem = {EINVAL, file.path};
            return result;
        }
    }
    const LimitFromTexts limit = limitFromTexts(result.files, result.fileCount, version);
    result.limitBytes = limit.limitBytes;
    result.source = limit.source;
    return result;
}

std::string usageFileName(CgroupVersion version) {
    return version == CgroupVersion::v1 ? "memory.usage_in_bytes" : "memory.current";
}

GroupCounters readGroupCounters(const std::string& dir, CgroupVersion version) {
    GroupCounters result;
    const std::string usagePath = joinPath(dir, usageFileName(version));
    const FileText usageText = readFileText(usagePath);
    // Unlike a limit file, a missing usage file is a problem: usage that is not known must not
    // pass for zero.
    if (usageText.error != 0) {
        result.problem = {usageText.error, usagePath};
        return result;
    }
    const auto usage = parseCgroupBytes(usageText.text);
    if (!usage) {
        result.problem = {EINVAL, usagePath};
        return result;
    }
    const std::string statPath = joinPath(dir, "memory.stat");
    const FileText statText = readFileText(statPath);
    if (statText.error != 0) {
        result.problem = {statText.error, statPath};
        return result;
    }
    const auto stat = parseCgroupMemoryStat(statText.text, version);
    if (!stat) {
        result.problem = {EINVAL, statPath};
        return result;
    }
    // Set only once both files have parsed, so a problem never comes with half a reading. The two
    // were read one after the other and are not a single snapshot.
    result.usageBytes = *usage;
    result.stat = *stat;
    return result;
}

SwapRoom readSwapRoom(const std::string& dir) {
    SwapRoom result;
    LimitFileText maxFile{joinPath(dir, "memory.swap.max"), false, {}};
    OptionalText read = readIfPresent(maxFile.path);
    if (read.error != 0) {
        result.problem = {read.error, maxFile.path};
        return result;
    }
    maxFile.present = read.text.has_value();
    maxFile.text = read.text.value_or("");
    const LimitValue swapMax = limitValue(maxFile, CgroupVersion::v2);
    if (!swapMax.valid) {
        result.problem = {EINVAL, maxFile.path};
        return result;
    }
    // Without a swap limit roomBytes stays empty, which is different from a room of 0, and
    // memory.swap.current is not needed.
    if (!swapMax.bytes) {
        return result;
    }
    const std::string currentPath = joinPath(dir, "memory.swap.current");
    const FileText current = readFileText(currentPath);
    if (current.error != 0) {
        result.problem = {current.error, currentPath};
        return result;
    }
    const auto swappedBytes = parseCgroupBytes(current.text);
    if (!swappedBytes) {
        result.problem = {EINVAL, currentPath};
        return result;
    }
    // The min keeps the unsigned subtraction from wrapping when usage is above the limit: a limit
    // of 1 GiB with 1.5 GiB swapped gives 0, and 2 GiB with 0.5 GiB swapped gives 1.5 GiB.
    result.roomBytes = *swapMax.bytes - std::min(*swapMax.bytes, *swappedBytes);
    return result;
}

Protection readSiblingProtection(const std::string& dir, std::string_view onPath) {
    Protection result;
    std::vector<std::string> siblings;
    {
        // Closed at the end of this block, before any sibling's files are opened, and on the early
        // return too.
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
        if (!listing) {
            result.problem = {errno, dir};
            return result;
        }
        while (const dirent* entry = ::readdir(listing.get())) {
            const std::string_view name = entry->d_name;
            if (entry->d_type == DT_DIR && name != "." && name != ".." && name != onPath) {
                // Copies the name, since the entry's buffer may be overwritten by the next
                // readdir.
                siblings.emplace_back(name);
            }
        }
    }
    for (const std::string& name : siblings) {
        const std::string sibling = joinPath(dir, name);
        std::uint64_t shieldBytes = 0;
        for (const char* knob : {"memory.min", "memory.low"}) {
            const std::string path = joinPath(sibling, knob);
            const FileText file = readFileText(path);
            if (goneWithItsGroup(file.error)) {
                // Moves on to the other knob, not the next sibling, so a group with just one of
                // the two files still counts.
                continue;  // no such knob (no protection there), or the group went
            }
            if (file.error != 0) {
                result.problem = {file.error, path};
                return result;
            }
            const auto protection = parseCgroupLimit(file.text, CgroupVersion::v2);
            if (!protection) {
                result.problem = {EINVAL, path};
                return result;
            }
            // A knob that states no limit protects everything the group uses, hence UINT64_MAX;
            // the min with usage below brings it back to a real amount.
            shieldBytes = std::max(shieldBytes, protection->limitBytes.value_or(UINT64_MAX));
        }
        if (shieldBytes == 0) {
            continue;
        }
        const std::string currentPath = joinPath(sibling, "memory.current");
        const FileText current = readFileText(currentPath);
        if (goneWithItsGroup(current.error)) {
            // The protection read a moment ago is dropped along with the group.
            continue;
        }
        if (current.error != 0) {
            result.problem = {current.error, currentPath};
            return result;
        }
        const auto usage = parseCgroupBytes(current.text);
        if (!usage) {
            result.problem = {EINVAL, currentPath};
            return result;
        }
        // Protection covers no more than is in use: with memory.min 1 GiB and memory.low 3 GiB the
        // shield is 3 GiB, so a usage of 2 GiB adds 2 and a usage of 5 GiB adds 3.
        result.protectedBytes += std::min(*usage, shieldBytes);
    }
    return result;
}

}  // namespace platform::memory
