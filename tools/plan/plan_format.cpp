// ramsweep-plan's report as lines for a person or one JSON object.
#include "plan_format.h"

#include "json_string.h"

#include <cstdio>
#include <optional>

namespace plan {

// The unit is chosen before rounding: one byte short of 1 GiB prints as "1024.0 MiB", and 0 as
// "0.0 MiB".
std::string humanBytes(std::uint64_t bytes) {
    constexpr double kMiB = 1024.0 * 1024.0;
    constexpr double kGiB = 1024.0 * kMiB;
    char text[32];
    if (static_cast<double>(bytes) >= kGiB) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kGiB);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
    }
    return text;
}

namespace {

// With 4096-byte pages, 256 pages become "256 pages (1.0 MiB)".
std::string pagesWithBytes(std::uint64_t pages, std::uint64_t pageSizeBytes) {
    return std::to_string(pages) + " pages (" + humanBytes(pages * pageSizeBytes) + ")";
}

// Appends one report line to out, its value starting at column 16 so that the values line up:
// "limiting group" has 14 characters and gets 2 spaces. A label of 16 or more still gets one
// space, so it never runs into its value.
void line(std::string& out, std::string_view label, const std::string& value) {
    out += label;
    out.append(label.size() < 16 ? 16 - label.size() : 1, ' ');
    out += value;
    out += '\n';
}

// The state names are plain strings that lockStateOf in plan_reading.cpp sets, so a name changed
// there must change here too, or the lock falls through to the "unknown" text at the end.
std::string lockText(const LockState& lock) {
    if (lock.state == "held") {
        // The holder's pid may be missing, and its command is empty when it could not be read; the
        // text then shrinks from "process 12 (name)" to "process 12" or "another process".
        const std::string holder =
            !lock.holderPid ? "another process"
                            : "process " + std::to_string(*lock.holderPid) +
                                  (lock.holderCommand.empty() ? "" : " (" + lock.holderCommand + ")");
        return "held by " + holder + " (" + lock.path + "): a run now waits until it is let go";
    }
    if (lock.state == "free") {
        return "free (" + lock.path + ")";
    }
    if (lock.state == "no lock file") {
        return "free: no lock file yet";
    }
    if (lock.state == "unusable") {
        // An unusable lock does not by itself stop the pressure purge: lockStateOf leaves this
        // flag true for a lock that is not needed to press.
        if (lock.pressurePurgeCanRun) {
            return "none can be had (" + lock.path + ": " + lock.detail + "): a run presses without it";
        }
        return "none can be had (" + lock.path + ": " + lock.detail +
               "): a run does not press, and goes on to the disk-buffer way";
    }
    return "unknown (" + lock.path + "): " + lock.detail;
}

// A lock's fields, without the braces around them.
std::string lockFields(const LockState& lock) {
    // No brace and no leading comma, because formatJson wraps these fields alone for the deciding
    // lock but puts a "lock" name before them in the list of locks.
    return "\"state\":" + jsonString(lock.state) + ",\"path\":" + jsonOrNull(lock.path) +
           ",\"detail\":" + jsonOrNull(lock.detail) +
           ",\"holder_pid\":" + (lock.holderPid ? std::to_string(*lock.holderPid) : std::string("null"));
}

// The share of the cache an eviction of bytes is, at most all of it; nullopt
// when the cache is unknown or empty.
std::optional<double> shareOfCache(std::uint64_t bytes, const PlanReport& report) {
    // The zero check also guards the division below.
    if (!report.cacheBytes || *report.cacheBytes == 0) {
        return std::nullopt;
    }
    const std::uint64_t cache = *report.cacheBytes;
    // An eviction larger than the cache counts as the whole cache: 300 bytes against a cache of
    // 200 gives 1.0, not 1.5.
    return static_cast<double>(bytes < cache ? bytes : cache) / static_cast<double>(cache);
}

std::string_view bandPart(DemandBand band) {
    switch (band) {
        case DemandBand::inactiveAtMostFree:
            return "none";
        case DemandBand::inactiveAtMostTwiceFree:
            return "a quarter";
        case DemandBand::inactiveUnderFourTimesFree:
            return "half";
        case DemandBand::inactiveFourTimesFreeOrMore:
            break;
    }
    return "all";
}

}  // namespace

// The order of the checks matters. Band, demand and eviction are filled in only together with the
// counts, so missing counts are answered first; then a lock that keeps the purge from starting,
// since the figures would describe a purge that does not happen. The cases of zero eviction
// follow, and only what is left gets a size.
std::string expectedEvictionText(const PlanReport& report) {
    if (!report.counts) {
        return "cannot be told: memory could not be measured";
    }
    if (!report.lock.pressurePurgeCanRun) {
        return "presses nothing: without a purge lock the pressure purge does not start (the disk-buffer way is "
               "next)";
    }
    // Must come before the checks on evictionBytes, which is the demand less free memory and so is
    // 0 here as well.
    if (report.demandBytes == 0) {
        return "evicts nothing: the demand is 0";
    }
    // A room smaller than F, which a limit above may leave, makes the
    // kernel evict for that limit what the band does not ask for.
    if (report.evictionBytes == 0 && !report.roomUnknown.empty()) {
        return "evicts what a limit above the groups in sight takes, unknown: the band asks for free memory "
               "alone, but free memory is only an upper bound of the room";
    }
    if (report.evictionBytes == 0) {
        return "evicts nothing: inactive memory is at most free memory, so the demand is free memory alone, which "
               "is only touched";
    }
    std::string text = "evicts up to ";
    text += humanBytes(report.evictionBytes);
    // The share is left out when the cache is unknown or empty. An eviction of 256 MiB from a
    // group cache of 1 GiB adds " (25 % of the group's cache)".
    if (const auto share = shareOfCache(report.evictionBytes, report)) {
        // Large enough because shareOfCache never exceeds 1, so the longest text is "100 %".
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.0f %%", *share * 100.0);
        text += std::string(" (") + percent + " of the " + report.cacheScope + "'s cache)";
    }
    return text + ": " + std::string(bandPart(report.band)) + " of inactive memory, beyond free memory";
}

// The bounds belong to the lower band up to 2F and to the upper one at 4F: with F = 100, I = 200
// reads "F < I <= 2F" and I = 400 reads "I >= 4F". Both outputs print this text, so a new wording
// also changes the JSON value of "band".
std::string_view bandCondition(DemandBand band) {
    switch (band) {
        case DemandBand::inactiveAtMostFree:
            return "I <= F";
        case DemandBand::inactiveAtMostTwiceFree:
            return "F < I <= 2F";
        case DemandBand::inactiveUnderFourTimesFree:
            return "2F < I < 4F";
        case DemandBand::inactiveFourTimesFreeOrMore:
            break;
    }
    return "I >= 4F";
}

// With F = 100 and I = 160 the rule is F + I/4, a demand of 140, of which 40 lies beyond free
// memory. The text only names the rule; the bytes come ready in the report.
std::string_view bandDemand(DemandBand band) {
    switch (band) {
        case DemandBand::inactiveAtMostFree:
            return "F";
        case DemandBand::inactiveAtMostTwiceFree:
            return "F + I/4";
        case DemandBand::inactiveUnderFourTimesFree:
            return "F + I/2";
        case DemandBand::inactiveFourTimesFreeOrMore:
            break;
    }
    return "F + I";
}

// Works from the report alone and measures nothing. Parts that could not be read are either
// replaced by a line giving the reason or left out, as the cache line is.
std::string formatText(const PlanReport& report) {
    std::string out = "ramsweep-plan " + report.programVersion +
                      ": what a run of ramsweep would do now (this program only reads: it takes no memory)\n";
    line(out, "page size", std::to_string(report.pageSizeBytes) + " bytes");
    if (report.counts) {
        const PageCounts& c = *report.counts;
        const std::uint64_t size = report.pageSizeBytes;
        line(out, "free (F)", pagesWithBytes(c.free, size));
        line(out, "inactive (I)", pagesWithBytes(c.inactive, size));
        line(out, "active", pagesWithBytes(c.active, size));
        line(out, "wired", pagesWithBytes(c.wired, size));
    } else {
        line(out, "page counts", "unknown: " + report.snapshotError);
    }
    if (report.group) {
        const LimitingGroup& g = *report.group;
        line(out, "limiting group",
             g.path + " (cgroup " + g.version + "), limit " + std::to_string(g.limitBytes) + " bytes (" +
                 humanBytes(g.limitBytes) + ")");
        if (!g.howFound.empty()) {
            line(out, "  found", g.howFound);
        }
    } else {
        line(out, "limiting group", "none: " + report.whyNoGroup);
    }
    if (report.cacheBytes) {
        line(out, report.cacheScope == "group" ? "cache (group)" : "cache (host)",
             std::to_string(*report.cacheBytes) + " bytes (" + humanBytes(*report.cacheBytes) + ")");
    }
    // Asked before the band, because the report can hold a computed demand that no purge will ask
    // for when the lock is not to be had.
    if (report.counts && !report.lock.pressurePurgeCanRun) {
        line(out, "demand", "none: without a purge lock the pressure purge does not start");
    } else if (report.counts) {
        line(out, "demand band",
             std::string(bandCondition(report.band)) + ", so the demand is " + std::string(bandDemand(report.band)));
        if (report.demandBytes == 0) {
            line(out, "demand", "0 bytes: the pressure purge ends at once, taking nothing");
        } else {
            line(out, "demand", std::to_string(report.demandBytes) + " bytes (" + humanBytes(report.demandBytes) + ")");
        }
        line(out, "workers",
             std::to_string(report.workerCount) + ", each taking " + std::to_string(report.pagesPerWorker) +
                 " pages of 4096 bytes");
    } else {
        // Without counts there is no demand to divide, so the pages of each worker are left out;
        // the number of workers does not depend on the counts and is still shown.
        line(out, "demand", "none: the pressure purge fails, and the run goes on to the disk-buffer plug-in");
        line(out, "workers", std::to_string(report.workerCount));
    }
    line(out, "a run now", expectedEvictionText(report));
    if (!report.roomUnknown.empty()) {
        line(out, "room", "unknown: " + report.roomUnknown);
    }
    line(out, "purge lock", lockText(report.lock));
    // A single lock is already told in full by the line above, so the list appears only from two
    // locks on.
    if (report.locks.size() > 1) {
        for (const PlanReport::NamedLock& lock : report.locks) {
            line(out, "  " + lock.name, lockText(lock.state));
        }
    }
    line(out, "disk buffers",
         report.diskBufferWay.way + ", if the pressure purge fails: " + report.diskBufferWay.reason);
    return out;
}

// Both branches of each choice write the same keys, with null for what is unknown, so a reader
// finds the same top-level fields in every report. Each piece after the first brings its own
// leading comma, which lets pieces be added without looking at what follows.
std::string formatJson(const PlanReport& report) {
    std::string out = "{\"program\":\"ramsweep-plan\",\"version\":" + jsonString(report.programVersion);
    out += ",\"page_size\":" + std::to_string(report.pageSizeBytes);
    if (report.counts) {
        const PageCounts& c = *report.counts;
        out += ",\"pages\":{\"free\":" + std::to_string(c.free) + ",\"inactive\":" + std::to_string(c.inactive) +
               ",\"active\":" + std::to_string(c.active) + ",\"wired\":" + std::to_string(c.wired) + "}";
        out += ",\"snapshot_error\":null";
    } else {
        out += ",\"pages\":null,\"snapshot_error\":" + jsonString(report.snapshotError);
    }
    // Empty text becomes null here, whereas jsonString would write an empty string.
    out += ",\"group_finding\":" + jsonOrNull(report.groupFinding);
    if (report.group) {
        const LimitingGroup& g = *report.group;
        out += ",\"limiting_group\":{\"path\":" + jsonString(g.path) + ",\"version\":" + jsonString(g.version) +
               ",\"limit_bytes\":" + std::to_string(g.limitBytes) + ",\"how_found\":" + jsonOrNull(g.howFound) +
               "},\"why_no_group\":null";
    } else {
        out += ",\"limiting_group\":null,\"why_no_group\":" + jsonString(report.whyNoGroup);
    }
    if (report.cacheBytes) {
        out += ",\"cache\":{\"scope\":" + jsonString(report.cacheScope) +
               ",\"bytes\":" + std::to_string(*report.cacheBytes) + "}";
    } else {
        out += ",\"cache\":null";
    }
    out += ",\"room_unknown\":" + jsonOrNull(report.roomUnknown);
    // The first literal is made a std::string because two character pointers cannot be added.
    out += std::string(",\"pressure_purge_runs\":") + (report.lock.pressurePurgeCanRun ? "true" : "false");
    // Unlike the text output, the demand is given even when the lock keeps the purge from
    // starting; "pressure_purge_runs" tells the two cases apart, and the expected eviction below
    // is then 0.
    if (report.counts) {
        out += ",\"demand\":{\"band\":" + jsonString(bandCondition(report.band)) +
               ",\"rule\":" + jsonString(bandDemand(report.band)) + ",\"bytes\":" + std::to_string(report.demandBytes) +
               "}";
        out += ",\"workers\":" + std::to_string(report.workerCount) +
               ",\"pages_per_worker\":" + std::to_string(report.pagesPerWorker);
        out += ",\"expected_eviction\":{\"bytes\":" +
               std::to_string(report.lock.pressurePurgeCanRun ? report.evictionBytes : 0);
        // Uses the same zeroed figure as the bytes above, so the two cannot disagree: without a
        // purge the share is 0.0000 when the cache is known, and null when it is not.
        const auto share = shareOfCache(report.lock.pressurePurgeCanRun ? report.evictionBytes : 0, report);
        // Stays the bare word null unless a share is known; a quarter is then written as the
        // number 0.2500, without quotes.
        char shareText[32] = "null";
        if (share) {
            std::snprintf(shareText, sizeof shareText, "%.4f", *share);
        }
        out += std::string(",\"share_of_cache\":") + shareText + "}";
    } else {
        out += ",\"demand\":null,\"workers\":" + std::to_string(report.workerCount) +
               ",\"pages_per_worker\":null,\"expected_eviction\":null";
    }
    out += ",\"purge_lock\":{" + lockFields(report.lock) + "}";
    out += ",\"purge_locks\":[";
    // The comma goes before every entry but the first, so an empty list gives a valid [].
    for (std::size_t i = 0; i < report.locks.size(); ++i) {
        out += std::string(i == 0 ? "" : ",") + "{\"lock\":" + jsonString(report.locks[i].name) + "," +
               lockFields(report.locks[i].state) + "}";
    }
    out += "]";
    // The two closing braces end this inner object and then the whole report.
    out += ",\"disk_buffer_way\":{\"way\":" + jsonString(report.diskBufferWay.way) +
           ",\"reason\":" + jsonString(report.diskBufferWay.reason) + "}}\n";
    return out;
}

}  // namespace plan
