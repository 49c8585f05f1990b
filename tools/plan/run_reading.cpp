// What one run did, read from outside it: the eviction, the drops, the way that
// worked.
#include "run_reading.h"

#include <cstdlib>
#include <cstring>

#include "arena/purge_lock.h"

namespace plan {

namespace {

constexpr std::string_view kDiskBufferFailLine = "[err] CPOSXPurgeAllDiskBuffers fail";

// Compares the end of the line, so a prefix before the message does no harm, while text after it
// prevents a match.
bool logged(const RunOutcome& run, std::string_view text) {
    for (const std::string& line : run.logLines) {
        if (line.ends_with(text)) {
            return true;
        }
    }
    return false;
}

// The pressure purge reached its arena and touched at least half its demand;
// from there it always ends the run with success, so no later way ran.
bool pressedItsDemand(const PlanReport& before, const RunOutcome& run) {
    // A demand of 0 must be ruled out, since any peak would reach half of it. With a demand of
    // 1000 MiB, a peak of 500 MiB is enough.
    return before.counts && before.demandBytes > 0 && run.peakResidentBytes >= before.demandBytes / 2;
}

// Two host readings always match. Two group readings match only when both name a group and the
// paths are equal, because the caches of different groups cannot be subtracted.
bool sameScope(const PlanReport& before, const PlanReport& after) {
    if (before.cacheScope != after.cacheScope) {
        return false;
    }
    if (before.cacheScope != "group") {
        return true;
    }
    return before.group && after.group && before.group->path == after.group->path;
}

std::optional<std::uint64_t> freeBytes(const PlanReport& report) {
    if (!report.counts) {
        return std::nullopt;
    }
    return report.counts->free * report.pageSizeBytes;
}

}  // namespace

// There is no default, so a compiler can warn when a new enumerator is not handled. The last case
// leaves the switch for the final return, which gives the function a value on every path.
std::string_view cacheDropsByName(CacheDropsBy by) {
    switch (by) {
        case CacheDropsBy::none:
            return "none";
        case CacheDropsBy::unknown:
            return "unknown";
        case CacheDropsBy::anotherProcess:
            return "another process";
        case CacheDropsBy::thisRunOrAnother:
            return "this run or another process";
        case CacheDropsBy::thisRunAndAnother:
            break;
    }
    return "this run and another process";
}

CacheDropsBy attributeCacheDrops(const PlanReport& before, const RunOutcome& run) {
    if (!run.hostCacheDrops) {
        return CacheDropsBy::unknown;
    }
    if (*run.hostCacheDrops == 0) {
        return CacheDropsBy::none;
    }
    // A run ended by a signal still counts, as it may have written before the signal came. One
    // that did not start or exited with a failure does not.
    const bool endedWithoutFailing = run.startError.empty() && (!run.exited || run.exitStatus == 0);
    const bool runCouldHave = endedWithoutFailing && before.diskBufferWay.way == "host-wide drop" &&
                              !pressedItsDemand(before, run) && !logged(run, kDiskBufferFailLine);
    if (!runCouldHave) {
        return CacheDropsBy::anotherProcess;
    }
    // The run writes at most once. A count of 3 therefore means that at least two writes came from
    // elsewhere.
    return *run.hostCacheDrops == 1 ? CacheDropsBy::thisRunOrAnother : CacheDropsBy::thisRunAndAnother;
}

Eviction measureEviction(const PlanReport& before, const PlanReport& after) {
    Eviction eviction;
    eviction.scope = before.cacheScope;
    eviction.cacheBeforeBytes = before.cacheBytes;
    eviction.cacheAfterBytes = after.cacheBytes;
    eviction.countsStale = before.countsStale || after.countsStale;
    const auto freeBefore = freeBytes(before);
    const auto freeAfter = freeBytes(after);
    if (freeBefore && freeAfter) {
        eviction.freeChangeBytes = static_cast<std::int64_t>(*freeAfter) - static_cast<std::int64_t>(*freeBefore);
    }
    if (!before.cacheBytes || !after.cacheBytes || !sameScope(before, after)) {
        return eviction;
    }
    const std::uint64_t cacheBefore = *before.cacheBytes;
    const std::uint64_t evicted = cacheBefore > *after.cacheBytes ? cacheBefore - *after.cacheBytes : 0;
    eviction.evictedBytes = evicted;
    eviction.evictedShare = cacheBefore == 0 ? 0.0 : static_cast<double>(evicted) / static_cast<double>(cacheBefore);
    eviction.noticeable = evicted >= kNoticeableBytes && *eviction.evictedShare >= kNoticeableShare;
    return eviction;
}

// The order carries meaning: runs that did not end with exit 0 leave first, so the later checks
// may take success for granted. Signs from the run itself, its log and its peak memory, come
// before the machine-wide drop count and the fall of the cache, which other processes can cause
// too.
std::string inferWayTaken(const PlanReport& before, const RunOutcome& run, const PlanReport& after,
                          std::string& basis) {
    if (!run.startError.empty()) {
        basis = "it did not start";
        return "none";
    }
    if (!run.exited) {
        basis = "it was ended by signal " + std::to_string(run.signalNumber);
        return "none";
    }
    if (run.exitStatus != 0) {
        basis = "exit status " + std::to_string(run.exitStatus);
        return "none";
    }
    if (logged(run, kDiskBufferFailLine)) {
        basis = "exit 0 after the disk-buffer way's line: only the last check, that memory can be measured, worked";
        return "memory check only";
    }
    if (pressedItsDemand(before, run)) {
        basis = "its peak resident set reached at least half the demand";
        return "pressure purge";
    }
    // pressedItsDemand refuses a demand of 0, so this case needs its own check. The lock matters
    // because without one the pressure purge would not have started.
    if (before.counts && before.demandBytes == 0 && before.lock.pressurePurgeCanRun) {
        basis = "the demand was 0: the pressure purge ends at once, taking nothing";
        return "pressure purge";
    }
    switch (attributeCacheDrops(before, run)) {
        case CacheDropsBy::thisRunOrAnother:
            basis =
                "the machine's drop_caches count rose by one during the run, as this run's disk-buffer way makes "
                "it rise; another process's write at the same moment would look the same";
            return "disk buffers: host-wide drop";
        case CacheDropsBy::thisRunAndAnother:
            basis = "the machine's drop_caches count rose by ";
            basis += std::to_string(*run.hostCacheDrops);
            basis += " during the run: one of them can be this run's disk-buffer way, the others are another process's";
            return "disk buffers: host-wide drop";
        case CacheDropsBy::anotherProcess:
            basis =
                "another process wrote drop_caches during the run, so a fall of the cache cannot be told to be "
                "this run's";
            return "unknown";
        // With no write, or no count to go by, the group's cache is the last evidence left.
        case CacheDropsBy::none:
        case CacheDropsBy::unknown:
            break;
    }
    // Taken only if the first plan named group reclaim and the cache was read for a group. A fall
    // from 800 MiB to 300 MiB passes, since 300 is below 400; a small fall could be ordinary
    // change and is not enough.
    if (before.diskBufferWay.way == "group reclaim" && before.cacheScope == "group" && before.cacheBytes &&
        after.cacheBytes && *after.cacheBytes < *before.cacheBytes / 2) {
        basis = "the pressure purge took less than half its demand and the group's cache fell by half or more";
        return "disk buffers: group reclaim";
    }
    basis = "exit 0, but neither the pressure purge's memory nor a drop of cache shows which way it was";
    return "unknown";
}

LockWait readLockWait(const RunOutcome& run) {
    LockWait wait;
    const std::string tag = platform::kLockWaitTag;
    for (const std::string& line : run.logLines) {
        const std::size_t at = line.find(tag);
        if (at == std::string::npos) {
            continue;
        }
        const std::string text = line.substr(at + tag.size());
        const auto numberAfter = [&text](const char* prefix) -> std::optional<double> {
            if (text.rfind(prefix, 0) != 0) {
                return std::nullopt;
            }
            const char* digits = text.c_str() + std::strlen(prefix);
            char* end = nullptr;
            const double value = std::strtod(digits, &end);
            return end == digits ? std::nullopt : std::optional<double>(value);
        };
        if (text.rfind(platform::kLockWaitingText, 0) == 0) {
            const std::size_t holder = text.rfind(platform::kLockHeldByText);
            if (holder != std::string::npos) {
                const char* digits = text.c_str() + holder + std::strlen(platform::kLockHeldByText);
                char* end = nullptr;
                const long value = std::strtol(digits, &end, 10);
                if (end != digits && *end == '\0' && value > 0) {
                    wait.holderPid = value;
                }
            }
        } else if (const auto taken = numberAfter(platform::kLockTakenText)) {
            wait.seconds = taken;
        } else if (const auto gaveUp = numberAfter(platform::kLockGaveUpText)) {
            wait.seconds = gaveUp;
            wait.gaveUp = true;
        }
    }
    return wait;
}

void readRunEffect(RunReport& report) {
    report.lockWait = readLockWait(report.run);
    report.cacheDropsBy = attributeCacheDrops(report.before, report.run);
    report.eviction = measureEviction(report.before, report.after);
    report.way = inferWayTaken(report.before, report.run, report.after, report.wayBasis);
}

}  // namespace plan
