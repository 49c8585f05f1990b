// The host's or one cgroup's free memory and page cache, read for the
// benchmark.
#include "memory_reading.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace bench {
namespace {

// Reads to the end of the stream, not by file size, because files under /proc report a size of
// zero. An empty file gives an empty string; nullopt means only that it could not be opened.
std::optional<std::string> slurp(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the number at the front and ignores whatever follows, so "2048 kB" gives 2048 and a
// trailing newline does no harm. Text with no digits there, or a value beyond 64 bits, gives
// nullopt.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
    // from_chars skips no white space itself, and meminfo pads its values with blanks.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) {
        return std::nullopt;
    }
    return value;
}

// A v2 limit may read "max": no limit.
std::optional<std::uint64_t> parseLimit(const std::string& text) {
    // A prefix test, because the text read from the file still carries its newline.
    if (text.rfind("max", 0) == 0) {
        return UINT64_MAX;
    }
    return parseNumber(text);
}

std::optional<std::uint64_t> meminfoKiB(const std::string& text, const std::string& key) {
    // The key must start the line and end at the colon, so "Cached" does not match the
    // "SwapCached:" line.
    const std::string needle = key + ":";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lineEnd = text.find('\n', at);
        const std::string_view line(text.data() + at,
                                    (lineEnd == std::string::npos ? text.size() : lineEnd) - at);
        if (line.substr(0, needle.size()) == needle) {
            return parseNumber(line.substr(needle.size()));
        }
        if (lineEnd == std::string::npos) {
            break;
        }
        at = lineEnd + 1;
    }
    return std::nullopt;
}

std::optional<MemoryReading> readCgroup(const std::string& dir) {
    // The v1 limit file decides which names are used for the other reads, and v1 wins if both
    // limit files exist.
    const bool v1 = slurp(dir + "/memory.limit_in_bytes").has_value();
    const auto limitText = slurp(dir + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
    const auto usageText = slurp(dir + (v1 ? "/memory.usage_in_bytes" : "/memory.current"));
    const auto statText = slurp(dir + "/memory.stat");
    if (!limitText || !usageText || !statText) {
        return std::nullopt;
    }
    const auto limitBytes = parseLimit(*limitText);
    const auto usageBytes = parseNumber(*usageText);
    // v1's total_cache also counts the child groups, as v2's file does.
    const auto cacheBytes = statValue(*statText, v1 ? "total_cache" : "file");
    if (!limitBytes || !usageBytes || !cacheBytes) {
        return std::nullopt;
    }
    // Usage can stand above the limit for a moment, and the unsigned difference would then wrap to
    // a huge number. Without a limit the result is close to UINT64_MAX.
    const std::uint64_t freeBytes = *limitBytes > *usageBytes ? *limitBytes - *usageBytes : 0;
    return MemoryReading{freeBytes, *cacheBytes};
}

}  // namespace

std::optional<MemoryReading> parseMeminfo(const std::string& text) {
    const auto freeKiB = meminfoKiB(text, "MemFree");
    const auto cachedKiB = meminfoKiB(text, "Cached");
    if (!freeKiB || !cachedKiB) {
        return std::nullopt;
    }
    // The kernel's "kB" here are units of 1024 bytes: 2048 becomes 2097152.
    return MemoryReading{*freeKiB * 1024, *cachedKiB * 1024};
}

std::optional<std::uint64_t> statValue(const std::string& text, const std::string& key) {
    // The blank ends the key, so "file" does not match a "file_mapped 4096" line.
    const std::string needle = key + " ";
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, needle.size(), needle) == 0) {
            const std::size_t lineEnd = text.find('\n', at);
            return parseNumber(std::string_view(text).substr(
                at + needle.size(),
                (lineEnd == std::string::npos ? text.size() : lineEnd) - at - needle.size()));
        }
        const std::size_t lineEnd = text.find('\n', at);
        if (lineEnd == std::string::npos) {
            break;
        }
        at = lineEnd + 1;
    }
    return std::nullopt;
}

std::optional<MemoryReading> readMemory(const std::string& cgroupDir) {
    if (!cgroupDir.empty()) {
        return readCgroup(cgroupDir);
    }
    const auto text = slurp("/proc/meminfo");
    if (!text) {
        return std::nullopt;
    }
    return parseMeminfo(*text);
}

}  // namespace bench
