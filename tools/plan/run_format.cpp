// ramsweep-plan --run's report as lines for a person or one JSON object.
#include "run_format.h"

#include <cstdio>

#include "json_string.h"
#include "plan_format.h"
#include "run_reading.h"

namespace plan {

namespace {

// Pads the label to 16 characters and the first value to 28. "free (F)" has 8, so 8 spaces follow.
// A text that fills its column still gets one space, which shifts the rest but keeps the values
// apart; the comparison also keeps the unsigned subtraction from wrapping.
void row(std::string& out, std::string_view label, const std::string& before, const std::string& after) {
    out += label;
    out.append(label.size() < 16 ? 16 - label.size() : 1, ' ');
    out += before;
    out.append(before.size() < 28 ? 28 - before.size() : 1, ' ');
    out += after;
    out += '\n';
}

// Uses the same label width as row, so single values start under the "before" column.
void line(std::string& out, std::string_view label, const std::string& value) {
    out += label;
    out.append(label.size() < 16 ? 16 - label.size() : 1, ' ');
    out += value;
    out += '\n';
}

// The pointer to member lets one function serve the four counts. With 256 free pages of 4096 bytes
// it writes 256 and then, in brackets, humanBytes of 1048576.
std::string pagesText(const std::optional<PageCounts>& counts, std::uint64_t PageCounts::*field,
                      std::uint64_t pageSize) {
    return counts ? std::to_string((*counts).*field) + " (" + humanBytes((*counts).*field * pageSize) + ")" : "unknown";
}

// The demand means something only with counts, so that is checked first. Without a usable lock the
// pressure purge does not start, and the computed demand would describe something that does not
// happen.
std::string demandText(const PlanReport& report) {
    if (!report.counts) {
        return "none (no reading)";
    }
    if (!report.lock.pressurePurgeCanRun) {
        return "none (no purge lock)";
    }
    return humanBytes(report.demandBytes) + " (" + std::string(bandDemand(report.band)) + ")";
}

// startError has to come first: a run that never started has exited false and signalNumber 0, and
// would otherwise read as "signal 0".
std::string statusText(const RunOutcome& run) {
    if (!run.startError.empty()) {
        return "not started: " + run.startError;
    }
    return run.exited ? std::to_string(run.exitStatus) : "signal " + std::to_string(run.signalNumber);
}

// Rounds to whole percent, so 0.0998 shows as "10 %" although it lies below the noticeable share;
// that verdict is taken from the unrounded value.
std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f %%", share * 100.0);
    return text;
}

std::string signedBytes(std::int64_t bytes) {
    // Adding 1 before the negation keeps the lowest int64 value from overflowing; the 1 is given
    // back after the cast. For -5: -(-5 + 1) is 4, plus 1 is 5.
    const std::uint64_t magnitude =
        bytes < 0 ? static_cast<std::uint64_t>(-(bytes + 1)) + 1 : static_cast<std::uint64_t>(bytes);
    std::string text(bytes < 0 ? "-" : "+");
    text += humanBytes(magnitude);
    return text;
}

std::string scopeName(const Eviction& eviction) {
    return eviction.scope == "group" ? "the group's" : "the host's";
}

// "1008.0 MiB (98 % of the group's cache)", or why it is not known.
std::string evictedText(const Eviction& eviction) {
    // measureEviction sets the two together or not at all; testing both covers both dereferences
    // below.
    if (!eviction.evictedBytes || !eviction.evictedShare) {
        return "unknown: the cache was not read before and after in the same scope";
    }
    // Zero also stands for a cache that grew, since measureEviction does not let the difference go
    // below 0.
    if (*eviction.evictedBytes == 0) {
        std::string text = "nothing of ";
        text += scopeName(eviction);
        return text + " cache";
    }
    return humanBytes(*eviction.evictedBytes) + " (" + percent(*eviction.evictedShare) + " of " + scopeName(eviction) +
           " cache)";
}

std::string noticedText(const RunReport& report) {
    const Eviction& e = report.eviction;
    // noticeable is false by default, so an unknown eviction must be caught here or it would read
    // as a "no".
    if (!e.evictedBytes) {
        return "unknown";
    }
    const std::string what = report.cacheDropsBy == CacheDropsBy::anotherProcess
                                 ? " (with what another process's drop_caches dropped meanwhile)"
                                 : "";
    // Both limits have to be met. A fall of 10 MiB from a cache of 20 MiB is half of it, yet gets
    // a "no" because it stays under 16 MiB.
    if (e.noticeable) {
        return "yes: at least a tenth of the cache, and at least 16 MiB, went" + what;
    }
    char taken[96];
    std::snprintf(taken, sizeof taken, "; it held up to %s for %.2f s",
                  humanBytes(report.run.peakResidentBytes).c_str(), report.run.seconds);
    // Peak memory and time are added only for a run that started; otherwise both would be zeros
    // that describe nothing.
    return "no: less than a tenth of the cache, or less than 16 MiB, went" + what +
           (report.run.startError.empty() ? std::string(taken) : std::string());
}

std::string optionalNumber(const std::optional<std::uint64_t>& value) {
    return value ? std::to_string(*value) : "null";
}

// "21.13 s (process 4242 held the lock)", or that no long wait was logged.
std::string lockWaitText(const LockWait& wait) {
    if (!wait.seconds) {
        return "under 1 s (a longer wait logs its lines)";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f s", *wait.seconds);
    std::string text = seconds;
    if (wait.gaveUp) {
        text += ", then it gave up: the pressure purge did not start";
    }
    if (wait.holderPid) {
        text += " (process " + std::to_string(*wait.holderPid) + " held the lock)";
    }
    return text;
}

std::string runJson(const RunReport& report) {
    const RunOutcome& run = report.run;
    std::string out =
        "{\"executable\":" + jsonString(run.executable) + ",\"start_error\":" + jsonOrNull(run.startError);
    out += ",\"exit_status\":" + (run.exited ? std::to_string(run.exitStatus) : std::string("null"));
    out += ",\"signal\":" + (run.signalNumber != 0 ? std::to_string(run.signalNumber) : std::string("null"));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", run.seconds);
    out += std::string(",\"seconds\":") + seconds;
    out += ",\"peak_resident_bytes\":" + std::to_string(run.peakResidentBytes);
    out += ",\"host_cache_drops\":" + optionalNumber(run.hostCacheDrops);
    out += ",\"host_cache_drops_by\":" + jsonString(cacheDropsByName(report.cacheDropsBy));
    const LockWait& wait = report.lockWait;
    if (wait.seconds) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%.3f", *wait.seconds);
        out += std::string(",\"lock_wait\":{\"seconds\":") + waited +
               ",\"gave_up\":" + (wait.gaveUp ? "true" : "false") + ",\"holder_pid\":" +
               (wait.holderPid ? std::to_string(*wait.holderPid) : std::string("null")) + "}";
    } else {
        out += ",\"lock_wait\":null";
    }
    out += ",\"log\":[";
    for (std::size_t i = 0; i < run.logLines.size(); ++i) {
        if (i != 0) {
            out += ',';
        }
        out += jsonString(run.logLines[i]);
    }
    return out + "]}";
}

std::string outcomeJson(const RunReport& report) {
    const Eviction& e = report.eviction;
    std::string out = "{\"scope\":" + jsonString(e.scope);
    out += ",\"cache_before_bytes\":" + optionalNumber(e.cacheBeforeBytes);
    out += ",\"cache_after_bytes\":" + optionalNumber(e.cacheAfterBytes);
    out += ",\"evicted_bytes\":" + optionalNumber(e.evictedBytes);
    if (e.evictedShare) {
        char share[32];
        std::snprintf(share, sizeof share, "%.4f", *e.evictedShare);
        out += std::string(",\"evicted_share\":") + share;
    } else {
        out += ",\"evicted_share\":null";
    }
    out += ",\"free_change_bytes\":" + (e.freeChangeBytes ? std::to_string(*e.freeChangeBytes) : std::string("null"));
    out += std::string(",\"noticeable\":") + (e.evictedBytes ? (e.noticeable ? "true" : "false") : "null");
    out += std::string(",\"counts_stale\":") + (e.countsStale ? "true" : "false");
    return out + "}";
}

}  // namespace

// With the way "none" no eviction is named, even if the cache fell, because the fall is not
// credited to the run. The way "unknown" still gets its figure.
std::string waySummary(const RunReport& report) {
    if (report.way == "none") {
        return "none";
    }
    const Eviction& e = report.eviction;
    if (!e.evictedBytes) {
        return report.way + ", eviction unknown";
    }
    return report.way + ", evicted " + evictedText(e);
}

std::string formatRunText(const RunReport& report) {
    const PlanReport& b = report.before;
    const PlanReport& a = report.after;
    const std::uint64_t size = b.pageSizeBytes;
    std::string out = "ramsweep-plan --run: one run of " + report.run.executable + "\n";
    row(out, "", "before", "after");
    row(out, "free (F)", pagesText(b.counts, &PageCounts::free, size), pagesText(a.counts, &PageCounts::free, size));
    row(out, "inactive (I)", pagesText(b.counts, &PageCounts::inactive, size),
        pagesText(a.counts, &PageCounts::inactive, size));
    row(out, "active", pagesText(b.counts, &PageCounts::active, size), pagesText(a.counts, &PageCounts::active, size));
    row(out, "wired", pagesText(b.counts, &PageCounts::wired, size), pagesText(a.counts, &PageCounts::wired, size));
    row(out, b.cacheScope == "group" ? "cache (group)" : "cache (host)",
        b.cacheBytes ? humanBytes(*b.cacheBytes) : "unknown", a.cacheBytes ? humanBytes(*a.cacheBytes) : "unknown");
    row(out, "demand band", b.counts ? std::string(bandCondition(b.band)) : "-",
        a.counts ? std::string(bandCondition(a.band)) : "-");
    row(out, "demand", demandText(b), demandText(a));
    const Eviction& e = report.eviction;
    line(out, "evicted", evictedText(e));
    if (e.countsStale) {
        line(out, "counts", "stale: the group's memory.stat still lagged its usage after 2.5 s; the cache figures "
                            "may be behind what the kernel holds");
    }
    line(out, "free change", e.freeChangeBytes ? signedBytes(*e.freeChangeBytes) : "unknown");
    line(out, "noticeable", noticedText(report));
    line(out, "way taken", waySummary(report) + " (" + report.wayBasis + ")");
    if (report.cacheDropsBy == CacheDropsBy::unknown) {
        line(out, "drop_caches", "writes during the run unknown: a reading of /proc/vmstat failed");
    } else if (report.cacheDropsBy != CacheDropsBy::none) {
        line(out, "drop_caches",
             std::to_string(*report.run.hostCacheDrops) + " writes on the machine during the run, by " +
                 std::string(cacheDropsByName(report.cacheDropsBy)));
    }
    line(out, "lock wait", lockWaitText(report.lockWait));
    char timing[64];
    std::snprintf(timing, sizeof timing, "%.2f s, peak resident %s", report.run.seconds,
                  humanBytes(report.run.peakResidentBytes).c_str());
    line(out, "time", timing);
    line(out, "exit status", statusText(report.run));
    if (report.run.logLines.empty()) {
        line(out, "log", "none");
    }
    for (const std::string& logLine : report.run.logLines) {
        line(out, "log", logLine);
    }
    return out;
}

std::string formatRunJson(const RunReport& report) {
    // pop_back removes the last character without looking at it. If formatJson ceased to end in a
    // newline, the closing brace would go instead and the JSON would be broken.
    std::string before = formatJson(report.before);
    std::string after = formatJson(report.after);
    before.pop_back();  // each ends in a newline
    after.pop_back();
    // The two plans go in as objects, not as quoted strings; the texts of the way go through
    // jsonString.
    return "{\"program\":\"ramsweep-plan\",\"action\":\"run\",\"way_taken\":" + jsonString(report.way) +
           ",\"way_basis\":" + jsonString(report.wayBasis) + ",\"way_summary\":" + jsonString(waySummary(report)) +
           ",\"outcome\":" + outcomeJson(report) + ",\"run\":" + runJson(report) + ",\"before\":" + before +
           ",\"after\":" + after + "}\n";
}

}  // namespace plan
