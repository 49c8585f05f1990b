// The drop_caches count of /proc/vmstat, read and parsed apart so that the
// parse is tested from strings.
#include "cache_drops.h"

#include "memory/file_text.h"
#include "memory/text_fields.h"

namespace plan {

// Goes through the text line by line and answers from the first line that opens with the key. The
// space at the key's end belongs to the match, so a longer name such as "drop_pagecache_x 5" is
// passed over.
std::optional<std::uint64_t> parseCacheDrops(std::string_view vmstatText) {
    constexpr std::string_view key = "drop_pagecache ";
    std::size_t start = 0;
    while (start < vmstatText.size()) {
        std::size_t end = vmstatText.find('\n', start);
        if (end == std::string_view::npos) {
            // A last line without a newline still counts; start then lands beyond the text and the
            // loop ends.
            end = vmstatText.size();
        }
        const std::string_view line = vmstatText.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, key.size()) != key) {
            continue;
        }
        return platform::text::parseDecimal(line.substr(key.size()));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> readCacheDrops(const std::string& vmstatPath) {
    const platform::FileText vmstat = platform::readFileText(vmstatPath);
    if (vmstat.error != 0) {
        return std::nullopt;
    }
    return parseCacheDrops(vmstat.text);
}

std::optional<std::uint64_t> dropsBetween(std::optional<std::uint64_t> before, std::optional<std::uint64_t> after) {
    // Equal counts pass and give 0, which means no drop, unlike nullopt.
    if (!before || !after || *after < *before) {
        return std::nullopt;
    }
    return *after - *before;
}

}  // namespace plan
