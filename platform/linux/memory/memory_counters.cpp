// The host's counters of /proc/meminfo and /proc/zoneinfo parsed from their
// text.
#include "memory/memory_counters.h"

#include <algorithm>
#include <array>

#include "memory/text_fields.h"

namespace platform::memory {

namespace {
constexpr std::uint64_t kBytesPerKiB = 1024;

// One "Name: value [kB]" line. Lines without a unit (HugePages_*) are counts.
struct MeminfoLine {
    // Points into the parsed text, so it is valid only as long as that text is.
    std::string_view name;
    std::uint64_t value;
    bool inKiB;
};

// Splits at the first colon and accepts one or two fields after it. "MemFree: 2048 kB" gives
// {"MemFree", 2048, true}, "HugePages_Total: 0" gives inKiB false, and "MemFree: 2048 MB" is
// refused. parseProcessAnonBytes uses it too, for a line of the same shape.
std::optional<MeminfoLine> parseMeminfoLine(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    const auto parts = text::fields(line.substr(colon + 1));
    if (parts.empty() || parts.size() > 2) {
        return std::nullopt;
    }
    const auto value = text::parseDecimal(parts[0]);
    if (!value) {
        return std::nullopt;
    }
    if (parts.size() == 2 && parts[1] != "kB") {
        return std::nullopt;
    }
    return MeminfoLine{line.substr(0, colon), *value, parts.size() == 2};
}

// Ties a line's name to the member that holds it. parseMeminfoFields and isAbsurd walk the same
// table, so a new row is at once required in the text, scaled to bytes and, unless it is one of
// the swap pair, held to MemTotal.
struct MeminfoField {
    std::string_view name;
    std::uint64_t HostMeminfo::*member;
};

// The size must match the rows. With fewer rows than it says, the leftover element would have an
// empty name, which no line can match as parseMeminfoLine refuses one, and every parse would fail.
constexpr std::array<MeminfoField, 15> kMeminfoFields{{
    {"MemTotal", &HostMeminfo::totalBytes},
    {"MemFree", &HostMeminfo::freeBytes},
    {"MemAvailable", &HostMeminfo::availableBytes},
    {"Active(anon)", &HostMeminfo::activeAnonBytes},
    {"Inactive(anon)", &HostMeminfo::inactiveAnonBytes},
    {"Active(file)", &HostMeminfo::activeFileBytes},
    {"Inactive(file)", &HostMeminfo::inactiveFileBytes},
    {"Unevictable", &HostMeminfo::unevictableBytes},
    {"Dirty", &HostMeminfo::dirtyBytes},
    {"Writeback", &HostMeminfo::writebackBytes},
    {"SwapTotal", &HostMeminfo::swapTotalBytes},
    {"SwapFree", &HostMeminfo::swapFreeBytes},
    {"SUnreclaim", &HostMeminfo::slabUnreclaimableBytes},
    {"KernelStack", &HostMeminfo::kernelStackBytes},
    {"PageTables", &HostMeminfo::pageTablesBytes},
}};

bool isAbsurd(const HostMeminfo& m) {
    if (m.totalBytes == 0 || m.swapFreeBytes > m.swapTotalBytes) {
        return true;
    }
    for (const auto& field : kMeminfoFields) {
        // The swap pair is exempt because swap may exceed memory: 2 GiB of RAM with 8 GiB of swap
        // is sound. The two were compared with each other above.
        if (field.member != &HostMeminfo::swapTotalBytes && field.member != &HostMeminfo::swapFreeBytes &&
            m.*field.member > m.totalBytes) {
            return true;
        }
    }
    return false;
}
}  // namespace

// Shape first, values second. The caller gets nullopt for both failures; one that must tell them
// apart calls parseMeminfoFields and then meminfoIsSelfConsistent.
std::optional<HostMeminfo> parseMeminfo(std::string_view text) {
    auto result = parseMeminfoFields(text);
    if (!result || isAbsurd(*result)) {
        return std::nullopt;
    }
    return result;
}

bool meminfoIsSelfConsistent(const HostMeminfo& meminfo) {
    return !isAbsurd(meminfo);
}

std::optional<HostMeminfo> parseMeminfoFields(std::string_view text) {
    const auto lines = text::completeLines(text);
    if (!lines) {
        return std::nullopt;
    }
    HostMeminfo result;
    // Kept apart from the values because zero is a real reading ("Dirty: 0 kB"), so a member that
    // is still 0 does not show that its line was missing.
    std::array<bool, kMeminfoFields.size()> seen{};
    for (const auto line : *lines) {
        // Every line must parse, even one whose name is not in the table: a single damaged line
        // makes the whole text suspect.
        const auto parsed = parseMeminfoLine(line);
        if (!parsed) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < kMeminfoFields.size(); ++i) {
            if (kMeminfoFields[i].name != parsed->name) {
                continue;
            }
            // A listed field without "kB" is refused rather than multiplied, as its number would
            // be a count and not KiB.
            if (seen[i] || !parsed->inKiB) {
                return std::nullopt;
            }
            // 2097152 kB becomes 2147483648 bytes; from 2^54 kB on, the product no longer fits 64
            // bits.
            const auto bytes = text::checkedMultiply(parsed->value, kBytesPerKiB);
            if (!bytes) {
                return std::nullopt;
            }
            result.*kMeminfoFields[i].member = *bytes;
            seen[i] = true;
        }
    }
    for (const bool found : seen) {
        if (!found) {
            return std::nullopt;
        }
    }
    return result;
}

// Walks the text zone by zone: a "Node" line opens a zone, and the next one, or the end of the
// text, closes it. Zones with "low 10" and "low 378" give 388.
std::optional<std::uint64_t> parseZoneLowWatermarkPages(std::string_view text) {
    const auto lines = text::completeLines(text);
    if (!lines) {
        return std::nullopt;
    }
    std::uint64_t sumPages = 0;
    std::size_t zoneCount = 0;
    std::size_t lowLinesInZone = 0;
    for (const auto line : *lines) {
        const auto parts = text::fields(line);
        if (parts.empty()) {
            continue;
        }
        if (parts[0] == "Node") {
            // "Node 0, zone   Normal" opens a zone; the previous one must have had its line.
            if (zoneCount > 0 && lowLinesInZone != 1) {
                return std::nullopt;
            }
            ++zoneCount;
            lowLinesInZone = 0;
            continue;
        }
        // The watermark is "low <pages>"; per-cpu fields carry a colon ("high:  378").
        if (parts[0] != "low") {
            continue;
        }
        // A "low" line ahead of the first "Node" line belongs to no zone, so the text is not laid
        // out as expected.
        if (zoneCount == 0 || parts.size() != 2) {
            return std::nullopt;
        }
        const auto pages = text::parseDecimal(parts[1]);
        if (!pages) {
            return std::nullopt;
        }
        const auto sum = text::checkedAdd(sumPages, *pages);
        if (!sum) {
            return std::nullopt;
        }
        sumPages = *sum;
        ++lowLinesInZone;
    }
    // No header follows the last zone, so its count of "low" lines is checked here; the first test
    // covers a text without zones.
    if (zoneCount == 0 || lowLinesInZone != 1) {
        return std::nullopt;
    }
    return sumPages;
}

// Counts the "cpu:" lines of each zone and keeps the largest count: zones with 4 and 8 give 8. It
// cuts the lines itself instead of using completeLines, whose refusal would have to become a
// failure here.
std::uint32_t parseZoneProcessorCount(std::string_view text) {
    std::uint32_t most = 0;
    std::uint32_t inZone = 0;
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a newline makes find return npos, which min turns into the text's
        // end; start then lies past the end and the loop stops.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("Node ")) {
            inZone = 0;
            continue;
        }
        const auto parts = text::fields(line);
        // Counts lines and not CPU numbers: "cpu: 0" and "cpu: 3" make 2.
        if (parts.size() == 2 && parts[0] == "cpu:" && text::parseDecimal(parts[1])) {
            most = std::max(most, ++inZone);
        }
    }
    return most;
}

std::optional<std::uint64_t> parseZoneManagedPages(std::string_view text) {
    const auto lines = text::completeLines(text);
    if (!lines) {
        return std::nullopt;
    }
    // Stays empty until the first "managed" line, so that no such line at all differs from a sum
    // of 0.
    std::optional<std::uint64_t> sumPages;
    for (const auto line : *lines) {
        const auto parts = text::fields(line);
        if (parts.size() != 2 || parts[0] != "managed") {
            continue;
        }
        const auto pages = text::parseDecimal(parts[1]);
        // A junk number and an overflowing sum both leave this empty, and one test below refuses
        // either.
        const auto sum = pages ? text::checkedAdd(sumPages.value_or(0), *pages) : std::nullopt;
        if (!sum) {
            return std::nullopt;
        }
        sumPages = *sum;
    }
    return sumPages;
}

std::optional<std::uint64_t> parseSomeStallMicroseconds(std::string_view text) {
    const auto lines = text::completeLines(text);
    if (!lines) {
        return std::nullopt;
    }
    // The first "some" line decides: without a total= field the answer is nullopt, and no later
    // line is tried.
    for (const auto line : *lines) {
        const auto parts = text::fields(line);
        if (parts.empty() || parts[0] != "some") {
            continue;
        }
        for (const auto part : parts) {
            if (part.starts_with("total=")) {
                // 6 is the length of "total=", so "total=1234" leaves "1234".
                return text::parseDecimal(part.substr(6));
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> parseProcessAnonBytes(std::string_view statusText) {
    const auto lines = text::completeLines(statusText);
    if (!lines) {
        return std::nullopt;
    }
    for (const auto line : *lines) {
        // Filters by name before parsing, unlike parseMeminfoFields, because other lines of this
        // file need not have the "Name: value kB" shape. "RssAnon: 512 kB" gives 524288.
        if (!line.starts_with("RssAnon:")) {
            continue;
        }
        const auto parsed = parseMeminfoLine(line);
        if (!parsed || !parsed->inKiB) {
            return std::nullopt;
        }
        return text::checkedMultiply(parsed->value, kBytesPerKiB);
    }
    return std::nullopt;
}

}  // namespace platform::memory
