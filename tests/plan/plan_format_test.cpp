// ramsweep-plan's outputs from fixture reports, and its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan_format.h"
#include "plan_options.h"
#include "run_format.h"
#include "run_reading.h"

namespace plan {
namespace {

// 1 GiB free, 2.5 GiB inactive in a 4 GiB cgroup, 2 workers: band 2F < I < 4F.
PlanReport cgroupFixture() {
    PlanReport report;
    report.programVersion = "0.1.0";
    report.pageSizeBytes = 4096;
    // In pages: free, inactive, active, wired. 655360 is 2.5 times 262144, which puts the fixture
    // between 2F and 4F. The figures below follow from these by hand, so a change here has to be
    // carried through them and through the expected texts.
    report.counts = PageCounts{262144, 655360, 1000, 2000};
    report.groupFinding = "limited";
    // The quotes and the backslash in the path make the JSON test cover escaping inside a full
    // report, while the text output prints them as they are. The empty last value is howFound,
    // which JSON shows as null and the text leaves out.
    report.group = LimitingGroup{"/sys/fs/cgroup/memory/jobs/\"a\\b\"", "v1", 4294967296, ""};
    report.band = DemandBand::inactiveUnderFourTimesFree;
    // F + I/2 is 262144 + 327680 = 589824 pages, times 4096 bytes = 2415919104.
    report.demandBytes = 2415919104;
    // The part of the demand beyond free memory: 327680 pages of 4096 bytes, 1.25 GiB.
    report.evictionBytes = 1342177280;
    report.workerCount = 2;
    // The demand's 589824 pages split between two workers.
    report.pagesPerWorker = 294912;
    report.lock = {"held", "/run/ramsweep.lock", ""};
    // Filled in before report.locks takes its first entry from report.lock, because the expected
    // JSON shows pid 4242 both in purge_lock and in the first entry of purge_locks.
    report.lock.holderPid = 4242;
    report.lock.holderCommand = "ramsweep";
    // As root: its own lock, held, and the one shared with users' runs.
    report.locks = {{"root's own", report.lock}, {"shared", {"free", "/run/lock/ramsweep.lock", ""}}};
    report.diskBufferWay = {"none", "cgroup v1 limits this run, and v1 cannot reclaim one group's cache alone"};
    // 150 MiB, less than the 1.25 GiB that may be evicted, so the expected share of the cache
    // stops at 1.0000 instead of going above it.
    report.cacheBytes = 157286400;
    report.cacheScope = "group";
    return report;
}

// The snapshot failed and nothing limits the process.
PlanReport failedFixture() {
    PlanReport report;
    report.programVersion = "0.1.0";
    report.pageSizeBytes = 4096;
    // counts, band, demandBytes and cacheBytes stay unset, and the formatters must show them as
    // null or unknown. A 0 here would read as a measured value.
    report.snapshotError = "the memory snapshot failed";
    report.groupFinding = "unlimited";
    report.whyNoGroup = "no memory cgroup of this process has a limit";
    report.workerCount = 1;
    report.lock = {"unknown", "/run/lock/ramsweep.lock", "Permission denied"};
    report.locks = {{"own", {"unknown", "/run/lock/ramsweep.lock", "Permission denied"}}};
    report.diskBufferWay = {"host-wide drop", "no memory limit applies: the whole machine is the scope"};
    // The scope is known though the size is not. The JSON still gives null for the whole cache
    // object, since there is no byte count to go with the scope.
    report.cacheScope = "host";
    return report;
}

// Both reports are compared as whole strings, so the order of the keys, the number of decimals and
// the final newline are all part of what is checked. A field added to the JSON has to be added to
// both expected strings.
TEST(PlanFormat, JsonHoldsEveryFieldWithNullsForWhatIsMissing) {
    EXPECT_EQ(formatJson(cgroupFixture()),
              "{\"program\":\"ramsweep-plan\",\"version\":\"0.1.0\",\"page_size\":4096,"
              "\"pages\":{\"free\":262144,\"inactive\":655360,\"active\":1000,\"wired\":2000},"
              "\"snapshot_error\":null,\"group_finding\":\"limited\","
              "\"limiting_group\":{\"path\":\"/sys/fs/cgroup/memory/jobs/\\\"a\\\\b\\\"\",\"version\":\"v1\","
              "\"limit_bytes\":4294967296,\"how_found\":null},\"why_no_group\":null,"
              "\"cache\":{\"scope\":\"group\",\"bytes\":157286400},\"room_unknown\":null,"
              "\"pressure_purge_runs\":true,"
              "\"demand\":{\"band\":\"2F < I < 4F\",\"rule\":\"F + I/2\",\"bytes\":2415919104},"
              "\"workers\":2,\"pages_per_worker\":294912,"
              "\"expected_eviction\":{\"bytes\":1342177280,\"share_of_cache\":1.0000},"
              "\"purge_lock\":{\"state\":\"held\",\"path\":\"/run/ramsweep.lock\",\"detail\":null,"
              "\"holder_pid\":4242},"
              "\"purge_locks\":[{\"lock\":\"root's own\",\"state\":\"held\",\"path\":\"/run/ramsweep.lock\","
              "\"detail\":null,\"holder_pid\":4242},{\"lock\":\"shared\",\"state\":\"free\","
              "\"path\":\"/run/lock/ramsweep.lock\",\"detail\":null,\"holder_pid\":null}],"
              "\"disk_buffer_way\":{\"way\":\"none\",\"reason\":\"cgroup v1 limits this run, and v1 cannot "
              "reclaim one group's cache alone\"}}\n");
    // workers is still 1 while pages_per_worker is null: the worker count does not depend on the
    // snapshot, the share of the demand does.
    EXPECT_EQ(formatJson(failedFixture()),
              "{\"program\":\"ramsweep-plan\",\"version\":\"0.1.0\",\"page_size\":4096,"
              "\"pages\":null,\"snapshot_error\":\"the memory snapshot failed\",\"group_finding\":\"unlimited\","
              "\"limiting_group\":null,\"why_no_group\":\"no memory cgroup of this process has a limit\","
              "\"cache\":null,\"room_unknown\":null,\"pressure_purge_runs\":true,"
              "\"demand\":null,\"workers\":1,\"pages_per_worker\":null,\"expected_eviction\":null,"
              "\"purge_lock\":{\"state\":\"unknown\",\"path\":\"/run/lock/ramsweep.lock\","
              "\"detail\":\"Permission denied\",\"holder_pid\":null},"
              "\"purge_locks\":[{\"lock\":\"own\",\"state\":\"unknown\",\"path\":\"/run/lock/ramsweep.lock\","
              "\"detail\":\"Permission denied\",\"holder_pid\":null}],"
              "\"disk_buffer_way\":{\"way\":\"host-wide drop\",\"reason\":\"no memory limit applies: the whole "
              "machine is the scope\"}}\n");
}

TEST(PlanFormat, TextNamesTheGroupTheBandAndTheLock) {
    PlanReport report = cgroupFixture();
    // Setting howFound adds the indented "found" line under the limiting group; the JSON test
    // above covers the empty case.
    report.group->howFound = "the nearest limit above the process's group";
    // Sizes are rounded to one decimal, and the exact halves go to the even digit: the 2.25 GiB
    // demand prints as 2.2 GiB and the 1.25 GiB eviction as 1.2 GiB. With two locks in the list,
    // each gets an indented line below the summary line.
    EXPECT_EQ(formatText(report),
              "ramsweep-plan 0.1.0: what a run of ramsweep would do now (this program only reads: it takes no memory)\n"
              "page size       4096 bytes\n"
              "free (F)        262144 pages (1.0 GiB)\n"
              "inactive (I)    655360 pages (2.5 GiB)\n"
              "active          1000 pages (3.9 MiB)\n"
              "wired           2000 pages (7.8 MiB)\n"
              "limiting group  /sys/fs/cgroup/memory/jobs/\"a\\b\" (cgroup v1), limit 4294967296 bytes (4.0 GiB)\n"
              "  found         the nearest limit above the process's group\n"
              "cache (group)   157286400 bytes (150.0 MiB)\n"
              "demand band     2F < I < 4F, so the demand is F + I/2\n"
              "demand          2415919104 bytes (2.2 GiB)\n"
              "workers         2, each taking 294912 pages of 4096 bytes\n"
              "a run now       evicts up to 1.2 GiB (100 % of the group's cache): half of inactive memory, beyond "
              "free memory\n"
              "purge lock      held by process 4242 (ramsweep) (/run/ramsweep.lock): a run now waits until it is let "
              "go\n"
              "  root's own    held by process 4242 (ramsweep) (/run/ramsweep.lock): a run now waits until it is let "
              "go\n"
              "  shared        free (/run/lock/ramsweep.lock)\n"
              "disk buffers    none, if the pressure purge fails: cgroup v1 limits this run, and v1 cannot reclaim "
              "one group's cache alone\n");

    const std::string failed = formatText(failedFixture());
    EXPECT_NE(failed.find("page counts     unknown: the memory snapshot failed\n"), std::string::npos) << failed;
    EXPECT_NE(failed.find("limiting group  none: no memory cgroup of this process has a limit\n"), std::string::npos)
        << failed;
    // Without page counts there is no demand, so the text has to say what the run does instead,
    // and the band line must be gone altogether.
    EXPECT_NE(failed.find("demand          none: the pressure purge fails"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("demand band"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("  own"), std::string::npos) << "one lock needs no line of its own: " << failed;

    // A holder in another pid namespace: the kernel shows no pid.
    PlanReport unseen = cgroupFixture();
    // Only the summary lock loses its pid; holderCommand is still set. The expected words are
    // "another process", so a command without a pid is not shown.
    unseen.lock.holderPid.reset();
    const std::string unseenText = formatText(unseen);
    EXPECT_NE(unseenText.find("purge lock      held by another process (/run/ramsweep.lock): a run now waits"),
              std::string::npos)
        << unseenText;
}

// Below a hidden parent that may bind, free memory is only an upper bound of
// the room: a band that asks for free memory alone may evict all the same,
// and the plan says so rather than that a run evicts nothing.
TEST(PlanFormat, SaysTheRoomIsUnknownBelowAHiddenParent) {
    PlanReport report = cgroupFixture();
    // The counts still say I = 2.5F, which does not fit this band. The expected sentence about
    // inactive memory therefore comes from report.band, not from comparing the counts again.
    report.band = DemandBand::inactiveAtMostFree;
    report.demandBytes = 262144ull * 4096;
    report.evictionBytes = 0;
    const std::string known = formatText(report);
    EXPECT_NE(known.find("a run now       evicts nothing: inactive memory is at most free memory"), std::string::npos)
        << known;
    // Looks for the word with its trailing space anywhere in the text, so wording added to another
    // line can make this fail too.
    EXPECT_EQ(known.find("room "), std::string::npos) << known;

    // The one change between the two texts. Band, demand and eviction stay as they were, so the
    // different "a run now" line is due to roomUnknown alone.
    report.roomUnknown = "the groups above /cg are hidden and a limit is set on the way up";
    const std::string text = formatText(report);
    EXPECT_NE(text.find("a run now       evicts what a limit above the groups in sight takes, unknown"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("room            unknown: the groups above /cg are hidden"), std::string::npos) << text;
    EXPECT_NE(formatJson(report).find("\"room_unknown\":\"the groups above /cg are hidden"), std::string::npos);
}

// Root presses without the shared lock where no file for it can be had: the
// plan must say so, not that the run stays out.
TEST(PlanFormat, RootsRunPressesWithoutAnUnusableSharedLock) {
    PlanReport report = cgroupFixture();
    // report.lock is root's own lock and is free. The unusable one appears only in report.locks,
    // with its fourth value true, whereas AnUnusableLockMeansNoPress has false there and puts the
    // unusable lock in report.lock itself.
    report.lock = {"free", "/run/ramsweep.lock", ""};
    report.locks = {{"root's own", {"free", "/run/ramsweep.lock", ""}},
                    {"shared", {"unusable", "/run/lock/ramsweep.lock", "Operation not permitted", true}}};
    const std::string text = formatText(report);
    EXPECT_NE(text.find("  shared        none can be had (/run/lock/ramsweep.lock: Operation not permitted): a run "
                        "presses without it\n"),
              std::string::npos)
        << text;
    // The workers line is left out when a run does not press, so its presence shows that the press
    // is still planned.
    EXPECT_NE(text.find("workers         2,"), std::string::npos) << text;
}

TEST(PlanFormat, ZeroDemandSaysThePurgeTakesNothing) {
    PlanReport report = cgroupFixture();
    // With F = 0 and I = 0 the condition I <= F holds, and the demand F is 0. That is a known
    // demand of nothing, which must read differently from the missing demand of a failed snapshot.
    report.counts = PageCounts{0, 0, 5, 5};
    report.band = DemandBand::inactiveAtMostFree;
    report.demandBytes = 0;
    report.pagesPerWorker = 0;
    EXPECT_NE(formatText(report).find("demand          0 bytes: the pressure purge ends at once, taking nothing\n"),
              std::string::npos);
}

// Where no lock file can be had a run does not press: the plan must not show
// a demand and workers as if it would.
TEST(PlanFormat, AnUnusableLockMeansNoPress) {
    PlanReport report = cgroupFixture();
    // Only the summary lock changes. The demand, the workers and the list of locks keep the
    // fixture's values, so what disappears from the output below does so because of this lock's
    // state.
    report.lock = {"unusable", "/run/ramsweep.lock", "Too many levels of symbolic links", false};
    const std::string text = formatText(report);
    EXPECT_NE(text.find("demand          none: without a purge lock the pressure purge does not start\n"),
              std::string::npos)
        << text;
    // The word may not occur anywhere in the text, not just at the start of a line.
    EXPECT_EQ(text.find("workers"), std::string::npos) << text;
    EXPECT_NE(text.find("purge lock      none can be had (/run/ramsweep.lock: Too many levels of symbolic links): a "
                        "run does not press"),
              std::string::npos)
        << text;
    EXPECT_NE(formatJson(report).find("\"pressure_purge_runs\":false"), std::string::npos);
    EXPECT_NE(text.find("a run now       presses nothing: without a purge lock"), std::string::npos) << text;
    // report.evictionBytes is still 1342177280. The JSON has to give 0 all the same, because a run
    // that does not press evicts nothing by pressure.
    EXPECT_NE(formatJson(report).find("\"expected_eviction\":{\"bytes\":0,"), std::string::npos);
}

// A band that asks for free memory only takes no cache: a user who sees a run
// free nothing must be able to read why, and every other band says how much
// of the cache can go.
TEST(PlanFormat, TheBandThatTakesNoCacheSaysSo) {
    const std::string nothing =
        "a run now       evicts nothing: inactive memory is at most free memory, so the demand is free memory alone, "
        "which is only touched\n";
    PlanReport report = cgroupFixture();
    // The fixture's band is 2F < I < 4F, which does evict; the sentence must not turn up there.
    EXPECT_EQ(formatText(report).find(nothing), std::string::npos);
    report.counts = PageCounts{262144, 131072, 1000, 2000};  // 1 GiB free, 512 MiB inactive
    report.band = DemandBand::inactiveAtMostFree;
    // F alone: 262144 pages of 4096 bytes. None of the 512 MiB of inactive memory is asked for.
    report.demandBytes = 1073741824;
    report.evictionBytes = 0;
    EXPECT_NE(formatText(report).find(nothing), std::string::npos) << formatText(report);
    // The cache is still 150 MiB, so the share is 0 of a known size and prints as 0.0000 instead
    // of null.
    EXPECT_NE(formatJson(report).find("\"expected_eviction\":{\"bytes\":0,\"share_of_cache\":0.0000}"),
              std::string::npos);

    struct Row {
        DemandBand band;
        std::uint64_t evictionBytes;
        const char* line;
    };
    // The eviction sizes are a quarter, a half and all of the fixture's 150 MiB cache, which gives
    // round percentages: 39321600 / 157286400 = 25 %. They are not derived from the counts set
    // above, so these rows check the wording and the division, not the choice of band. Each
    // expected line stops before its end, and what follows it goes unchecked.
    const Row rows[] = {
        {DemandBand::inactiveAtMostTwiceFree, 39321600,
         "a run now       evicts up to 37.5 MiB (25 % of the group's cache): a quarter of inactive memory"},
        {DemandBand::inactiveUnderFourTimesFree, 78643200,
         "a run now       evicts up to 75.0 MiB (50 % of the group's cache): half of inactive memory"},
        {DemandBand::inactiveFourTimesFreeOrMore, 157286400,
         "a run now       evicts up to 150.0 MiB (100 % of the group's cache): all of inactive memory"},
    };
    for (const Row& row : rows) {
        report.band = row.band;
        report.evictionBytes = row.evictionBytes;
        EXPECT_NE(formatText(report).find(row.line), std::string::npos) << formatText(report);
    }
}

TEST(PlanFormat, EveryBandIsNamedByItsConditionAndRule) {
    struct Row {
        DemandBand band;
        const char* condition;
        const char* rule;
    };
    // The four conditions meet without gaps or overlap. I = 2F still belongs to F + I/4, and I =
    // 4F already to F + I. With F = 1 GiB and I = 2.5 GiB the third row gives 2.25 GiB, the demand
    // of the cgroup fixture.
    const Row rows[] = {
        {DemandBand::inactiveAtMostFree, "I <= F", "F"},
        {DemandBand::inactiveAtMostTwiceFree, "F < I <= 2F", "F + I/4"},
        {DemandBand::inactiveUnderFourTimesFree, "2F < I < 4F", "F + I/2"},
        {DemandBand::inactiveFourTimesFreeOrMore, "I >= 4F", "F + I"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bandCondition(row.band), row.condition);
        EXPECT_EQ(bandDemand(row.band), row.rule);
    }
}

TEST(PlanFormat, JsonStringsAreEscapedAndAlwaysValidUtf8) {
    struct Row {
        const char* name;
        // A std::string because one row holds a zero byte, which would end a C string early; that
        // row adds the byte as a char for the same reason.
        std::string text;
        std::string json;
    };
    const Row rows[] = {
        {"plain", "/sys/fs/cgroup/memory/a b", "\"/sys/fs/cgroup/memory/a b\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"named controls", "a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
        {"other controls and DEL", std::string("a\x01") + '\0' + "\x1f\x7f", "\"a\\u0001\\u0000\\u001f\\u007f\""},
        {"well-formed UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"stray continuation byte", "a\x80z", "\"a\\ufffdz\""},
        {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"cut short at the end", "x\xe2\x82", "\"x\\ufffd\\ufffd\""},
        {"not a lead byte", "\xff", "\"\\ufffd\""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(jsonString(row.text), row.json) << row.name;
    }
}

// The cgroup fixture as a cgroup v2 group whose second way is its own reclaim.
PlanReport reclaimingGroupFixture() {
    PlanReport report = cgroupFixture();
    // Counts, demand and cache stay those of the v1 fixture, so results that differ between the
    // two come from the version and the second way.
    report.group->version = "v2";
    report.diskBufferWay = {"group reclaim", "the limiting group's memory.reclaim is writable"};
    return report;
}

// No limit: the host's counts, and the host-wide drop as the second way.
PlanReport hostFixture() {
    PlanReport report = cgroupFixture();
    report.groupFinding = "unlimited";
    // The group is removed and whyNoGroup set in its place. The cache size and the counts stay,
    // now read as the host's because cacheScope changes too.
    report.group.reset();
    report.whyNoGroup = "no limit up to the mount root";
    report.diskBufferWay = {"host-wide drop", "no memory limit applies: the whole machine is the scope"};
    report.cacheScope = "host";
    return report;
}

// A complete log line with its time and process prefix, so the tests show that the message is
// found inside a line and need not be all of it.
const std::string kFailLine = "2026-12-15 07:58:32.123 ramsweep[1:1] [err] CPOSXPurgeAllDiskBuffers fail";

// An exit-0 run that touched 4 MiB, far below any fixture's demand, with the
// machine's drop_caches count risen by drops.
RunOutcome quietRun(std::optional<std::uint64_t> drops, std::vector<std::string> log = {}) {
    // By position: executable, start error, whether it exited, exit status, signal, seconds, peak
    // resident bytes, drop_caches writes, log lines. A drops value of nullopt means that the count
    // could not be read, which is not the same as 0 writes.
    return {"r", "", true, 0, 0, 0.1, 4u << 20, drops, std::move(log)};
}

// Which way a run took, read from outside it.
TEST(PlanRun, TheWayTakenIsReadFromTheOutcome) {
    PlanReport before = cgroupFixture();  // v1: demand 2.25 GiB, group cache 150 MiB, no second way
    PlanReport halved = before;
    // From 150 MiB to 1 MiB, far more than the fall by half that counts as a sign of group
    // reclaim.
    halved.cacheBytes = 1u << 20;
    const PlanReport reclaiming = reclaimingGroupFixture();
    PlanReport reclaimed = reclaiming;
    reclaimed.cacheBytes = 1u << 20;
    PlanReport zeroDemand = before;
    zeroDemand.demandBytes = 0;
    const PlanReport host = hostFixture();
    struct Row {
        const char* name;
        // before and after are references to the reports above, which must outlive the rows; the
        // run is held by value, so a temporary from quietRun is fine.
        const PlanReport& before;
        RunOutcome run;
        const PlanReport& after;
        const char* way;
    };
    // Signs are weighed in order. A run that did not exit with 0 took no way, whatever else shows.
    // A peak that reaches the demand means the pressure purge, even with a drop counted beside it.
    // A drop or a halved cache counts only if the report before the run named that second way,
    // otherwise the answer is "unknown". With a demand of 0, a peak of 4 MiB is not less than half
    // of it, so that row is the pressure purge too.
    const Row rows[] = {
        {"pressed its demand", before, {"r", "", true, 0, 0, 1.0, 2415919104, 0, {}}, before, "pressure purge"},
        {"zero demand", zeroDemand, quietRun(0), zeroDemand, "pressure purge"},
        {"host-wide drop", host, quietRun(1), host, "disk buffers: host-wide drop"},
        {"another's drop beside a grouped run", before, quietRun(1), halved, "unknown"},
        {"another's drop beside a pressing run",
         host,
         {"r", "", true, 0, 0, 1.0, 2415919104, 1, {}},
         host,
         "pressure purge"},
        {"drops unknown", host, quietRun(std::nullopt), host, "unknown"},
        {"group reclaim", reclaiming, quietRun(0), reclaimed, "disk buffers: group reclaim"},
        {"the cache halved in a group without reclaim", before, quietRun(0), halved, "unknown"},
        {"the disk-buffer way failed", before, quietRun(0, {kFailLine}), before, "memory check only"},
        {"nothing shows", before, quietRun(0), before, "unknown"},
        {"exit 255", before, {"r", "", true, 255, 0, 0.1, 4u << 20, 0, {kFailLine}}, before, "none"},
        {"killed", before, {"r", "", false, -1, 9, 0.1, 4u << 20, 0, {}}, before, "none"},
        {"not started", before, {"r", "No such file or directory", false, -1, 0, 0, 0, 0, {}}, before, "none"},
    };
    for (const Row& row : rows) {
        // Fresh for each row, so a basis that is not empty must have been written by this very
        // call. Even "unknown" and "none" need a reason.
        std::string basis;
        EXPECT_EQ(inferWayTaken(row.before, row.run, row.after, basis), row.way) << row.name;
        EXPECT_FALSE(basis.empty()) << row.name;
    }
}

// The count of drop_caches writes is the machine's: only a write the run's
// own second way could have made is offered as the run's.
TEST(PlanRun, DropCachesWritesAreTheRunsOnlyWhereItsWayCouldMakeThem) {
    const PlanReport host = hostFixture();
    const PlanReport grouped = cgroupFixture();
    PlanReport hostWithoutLock = host;
    // Without a lock the run does not press, but its second way can still write drop_caches, so
    // one write stays possibly its own.
    hostWithoutLock.lock = {"unusable", "/run/ramsweep.lock", "Too many levels of symbolic links", false};
    struct Row {
        const char* name;
        const PlanReport& before;
        RunOutcome run;
        CacheDropsBy by;
    };
    // At most one write can be the run's own: with one it may be the run's or another's, with
    // three another process must have written too. A run whose purge pressed, whose second way
    // logged its failure, that exited with 255 or that never started made none. A killed run may
    // have written before it died, so its single write stays open.
    const Row rows[] = {
        {"no write", host, quietRun(0), CacheDropsBy::none},
        {"a reading failed", host, quietRun(std::nullopt), CacheDropsBy::unknown},
        {"one write, host scope", host, quietRun(1), CacheDropsBy::thisRunOrAnother},
        {"one write, no lock", hostWithoutLock, quietRun(1), CacheDropsBy::thisRunOrAnother},
        {"three writes, host scope", host, quietRun(3), CacheDropsBy::thisRunAndAnother},
        {"a group has no host-wide drop", grouped, quietRun(1), CacheDropsBy::anotherProcess},
        {"the pressure purge ended the run",
         host,
         {"r", "", true, 0, 0, 1.0, 2415919104, 1, {}},
         CacheDropsBy::anotherProcess},
        {"the second way logged its failure", host, quietRun(1, {kFailLine}), CacheDropsBy::anotherProcess},
        {"exit 255", host, {"r", "", true, 255, 0, 0.1, 4u << 20, 1, {}}, CacheDropsBy::anotherProcess},
        {"killed while it may have dropped",
         host,
         {"r", "", false, -1, 9, 0.1, 4u << 20, 1, {}},
         CacheDropsBy::thisRunOrAnother},
        {"not started",
         host,
         {"r", "No such file or directory", false, -1, 0, 0, 0, 1, {}},
         CacheDropsBy::anotherProcess},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(attributeCacheDrops(row.before, row.run), row.by) << row.name;
    }
}

// What went from the cache, and whether a user would notice: a tenth of the
// cache and 16 MiB, both.
TEST(PlanRun, TheEvictionIsTheScopesCacheBeforeAndAfter) {
    // Held in 64 bits, so that 20480 * kMiB, 20 GiB, does not overflow 32-bit arithmetic.
    constexpr std::uint64_t kMiB = 1u << 20;
    struct Row {
        const char* name;
        std::optional<std::uint64_t> before;
        std::optional<std::uint64_t> after;
        bool otherGroupAfter;
        std::optional<std::uint64_t> evicted;
        std::optional<double> share;
        bool noticeable;
    };
    // Both limits are needed for noticeable: 8 MiB is all of the small cache but less than 16 MiB,
    // and 480 MiB of 20 GiB is about 2.3 %, less than a tenth. A cache that grew counts as 0
    // evicted, since 100 - 120 would wrap in unsigned arithmetic, and an empty cache has share 0
    // without a division by zero. Sizes taken from two different groups cannot be compared, so
    // that row has no result.
    const Row rows[] = {
        {"most of it", 1024 * kMiB, 16 * kMiB, false, 1008 * kMiB, 1008.0 / 1024.0, true},
        {"a quarter", 1024 * kMiB, 768 * kMiB, false, 256 * kMiB, 0.25, true},
        {"nothing", 1024 * kMiB, 1024 * kMiB, false, 0, 0.0, false},
        {"the cache grew", 100 * kMiB, 120 * kMiB, false, 0, 0.0, false},
        {"a small cache, all of it", 8 * kMiB, 0, false, 8 * kMiB, 1.0, false},
        {"a large cache, a sliver", 20480 * kMiB, 20000 * kMiB, false, 480 * kMiB, 480.0 / 20480.0, false},
        {"an empty cache", 0, 0, false, 0, 0.0, false},
        {"unread after", 1024 * kMiB, std::nullopt, false, std::nullopt, std::nullopt, false},
        {"another group after", 1024 * kMiB, 16 * kMiB, true, std::nullopt, std::nullopt, false},
    };
    for (const Row& row : rows) {
        PlanReport before = cgroupFixture();
        before.cacheBytes = row.before;
        PlanReport after = cgroupFixture();
        after.cacheBytes = row.after;
        // 2560 pages of 4096 bytes. The change in free memory is expected in every row, also where
        // the eviction is unknown, because it comes from the counts and not from the cache sizes.
        after.counts->free += 2560;  // 10 MiB more free
        if (row.otherGroupAfter) {
            // Version and limit stay the same; the path alone marks it as another group.
            after.group->path = "/sys/fs/cgroup/memory/elsewhere";
        }
        const Eviction eviction = measureEviction(before, after);
        EXPECT_EQ(eviction.scope, "group") << row.name;
        EXPECT_EQ(eviction.evictedBytes, row.evicted) << row.name;
        // An exact comparison of doubles works here because both sides divide to the same
        // quotient: 480 MiB by 20480 MiB is 480.0 / 20480.0.
        EXPECT_EQ(eviction.evictedShare, row.share) << row.name;
        EXPECT_EQ(eviction.noticeable, row.noticeable) << row.name;
        EXPECT_EQ(eviction.freeChangeBytes, 10 * static_cast<std::int64_t>(kMiB)) << row.name;
    }
}

// The wait for the lock, from the lines a run writes when it waits long.
TEST(PlanRun, TheLockWaitIsReadFromTheRunsLines) {
    const std::string prefix = "2027-01-05 01:02:03.456 ramsweep[77:77] ";
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::string text;
        std::string json;
    };
    // The holder comes from the waiting line, the seconds and the outcome from the line that ends
    // the wait. Seconds are shown with two decimals in the text and three in the JSON: 21.13
    // becomes 21.130. With no such lines the wait is null, not 0, as a shorter one leaves no trace
    // in the log.
    const Row rows[] = {
        {"no wait", {}, "under 1 s (a longer wait logs its lines)", "\"lock_wait\":null"},
        {"a wait, the holder shown",
         {prefix + "[PurgeLock] waiting for the purge lock /run/lock/ramsweep.lock, held by process 4242",
          prefix + "[PurgeLock] took the purge lock after waiting 21.13 s"},
         "21.13 s (process 4242 held the lock)",
         "\"lock_wait\":{\"seconds\":21.130,\"gave_up\":false,\"holder_pid\":4242}"},
        {"a holder the kernel does not show",
         {prefix + "[PurgeLock] waiting for the purge lock /tmp/ramsweep.lock, held by another process",
          prefix + "[PurgeLock] took the purge lock after waiting 1.50 s"},
         "1.50 s", "\"lock_wait\":{\"seconds\":1.500,\"gave_up\":false,\"holder_pid\":null}"},
        {"gave up",
         {prefix + "[PurgeLock] waiting for the purge lock /run/lock/ramsweep.lock, held by process 9",
          prefix + "[PurgeLock] gave up waiting for the purge lock after 120.00 s",
          prefix + "[err] CPOSXPurgeAllDiskBuffers fail"},
         "120.00 s, then it gave up: the pressure purge did not start (process 9 held the lock)",
         "\"lock_wait\":{\"seconds\":120.000,\"gave_up\":true,\"holder_pid\":9}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunReport report;
        report.before = reclaimingGroupFixture();
        report.after = reclaimingGroupFixture();
        report.run = {"/opt/ramsweep/bin/ramsweep", "", true, 0, 0, 1.5, 4u << 20, 0, row.lines};
        // Works out the derived parts of the report from before, after and run, so it comes after
        // all three are set and before either formatter is called.
        readRunEffect(report);
        const std::string text = formatRunText(report);
        // The newline belongs to the search: "1.50 s" must end the line, which shows that no
        // holder is named when the kernel gave no pid.
        EXPECT_NE(text.find("lock wait       " + row.text + "\n"), std::string::npos) << text;
        const std::string json = formatRunJson(report);
        EXPECT_NE(json.find(row.json), std::string::npos) << json;
    }
}

TEST(PlanRun, TheReportShowsBeforeAndAfterAndWhatWent) {
    RunReport report;
    report.before = reclaimingGroupFixture();
    report.after = reclaimingGroupFixture();
    report.after.cacheBytes = 1u << 20;
    // 256 pages of 4096 bytes less free, the -1.0 MiB and -1048576 expected below. The sign has to
    // survive although the counts themselves are not negative.
    report.after.counts->free -= 256;
    report.run = {"/opt/ramsweep/bin/ramsweep", "", true, 0, 0, 1.5, 4u << 20, 0, {}};
    readRunEffect(report);
    const std::string text = formatRunText(report);
    EXPECT_NE(text.find("cache (group)   150.0 MiB                   1.0 MiB\n"), std::string::npos) << text;
    // 150 - 1 = 149 MiB, or 156237824 bytes, and 149 / 150 = 0.9933. The text rounds this to 99 %,
    // the JSON keeps four decimals.
    EXPECT_NE(text.find("evicted         149.0 MiB (99 % of the group's cache)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("free change     -1.0 MiB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("noticeable      yes: at least a tenth of the cache, and at least 16 MiB, went\n"),
              std::string::npos)
        << text;
    // The peak of 4 MiB is far below half of the 2.25 GiB demand and the cache fell by more than
    // half, so the group's reclaim is what remains.
    EXPECT_NE(text.find("way taken       disk buffers: group reclaim, evicted 149.0 MiB (99 % of the group's "
                        "cache) (the pressure purge took less than half"),
              std::string::npos)
        << text;
    // With 0 writes counted, the text leaves the subject out, while the JSON always carries
    // host_cache_drops here.
    EXPECT_EQ(text.find("drop_caches"), std::string::npos) << text;
    EXPECT_NE(text.find("exit status     0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("lock wait       under 1 s (a longer wait logs its lines)\n"), std::string::npos) << text;
    const std::string json = formatRunJson(report);
    // rfind with position 0 matches only at the start, so this fixes the order of the keys from
    // the opening brace up to the "before" report, which is nested whole after it.
    EXPECT_EQ(json.rfind("{\"program\":\"ramsweep-plan\",\"action\":\"run\",\"way_taken\":\"disk buffers: group "
                         "reclaim\",\"way_basis\":\"the pressure purge took less than half its demand and the group's "
                         "cache fell by half or more\",\"way_summary\":\"disk buffers: group reclaim, evicted 149.0 "
                         "MiB (99 % of the group's cache)\",\"outcome\":{\"scope\":\"group\",\"cache_before_bytes\":"
                         "157286400,\"cache_after_bytes\":1048576,\"evicted_bytes\":156237824,\"evicted_share\":"
                         "0.9933,\"free_change_bytes\":-1048576,\"noticeable\":true,\"counts_stale\":false},\"run\":{\"executable\":\"/opt/"
                         "ramsweep/bin/ramsweep\",\"start_error\":null,\"exit_status\":0,\"signal\":null,\"seconds\":"
                         "1.500,\"peak_resident_bytes\":4194304,\"host_cache_drops\":0,\"host_cache_drops_by\":"
                         "\"none\",\"lock_wait\":null,\"log\":[]},\"before\":{",
                         0),
              0u)
        << json;
    EXPECT_EQ(json.back(), '\n');
    // The first newline is also the last character, so the report is a single line and can be read
    // line by line.
    EXPECT_EQ(json.find('\n'), json.size() - 1);

    // A run that did nothing a user notices says what it held meanwhile.
    report.after = report.before;
    // Called again after each change to the report; otherwise the derived parts would still
    // describe the run before.
    readRunEffect(report);
    const std::string idle = formatRunText(report);
    EXPECT_NE(idle.find("evicted         nothing of the group's cache\n"), std::string::npos) << idle;
    EXPECT_NE(idle.find("noticeable      no: less than a tenth of the cache, or less than 16 MiB, went; it held up "
                        "to 4.0 MiB for 1.50 s\n"),
              std::string::npos)
        << idle;
    EXPECT_NE(formatRunJson(report).find("\"evicted_bytes\":0,\"evicted_share\":0.0000,\"free_change_bytes\":0,"
                                         "\"noticeable\":false,\"counts_stale\":false}"),
              std::string::npos);
    // The line about the counters appears only when they are stale. The search covers the whole
    // text, so the word may not be used elsewhere in it.
    EXPECT_EQ(idle.find("counts"), std::string::npos) << idle;

    // Counters still behind the group's usage after the wait: the report says so.
    report.after.countsStale = true;
    readRunEffect(report);
    EXPECT_NE(formatRunText(report).find("counts          stale: the group's memory.stat still lagged its usage"),
              std::string::npos)
        << formatRunText(report);
    EXPECT_NE(formatRunJson(report).find("\"counts_stale\":true}"), std::string::npos);
}

TEST(PlanOptions, HelpAndVersionWinAnythingUnknownIsAUsageError) {
    struct Row {
        std::vector<const char*> arguments;
        Options::Action action;
        const char* badArgument;
    };
    // One unknown argument outweighs everything else, even --help before it. --help and --version
    // outweigh --json in the orders tried here. Arguments are compared whole, so --json=1 is
    // unknown, and so is an empty argument; its badArgument looks the same as that of a good
    // command line, and only the action tells them apart.
    const Row rows[] = {
        {{}, Options::Action::text, ""},
        {{"--json"}, Options::Action::json, ""},
        {{"--help"}, Options::Action::help, ""},
        {{"-h"}, Options::Action::help, ""},
        {{"--version"}, Options::Action::version, ""},
        {{"--json", "--version"}, Options::Action::version, ""},
        {{"--help", "--json"}, Options::Action::help, ""},
        {{"--bogus"}, Options::Action::usageError, "--bogus"},
        {{"--json", "extra"}, Options::Action::usageError, "extra"},
        {{"--help", "-x"}, Options::Action::usageError, "-x"},
        {{"--json=1"}, Options::Action::usageError, "--json=1"},
        {{""}, Options::Action::usageError, ""},
        {{"--run"}, Options::Action::text, ""},
        {{"--run", "--json"}, Options::Action::json, ""},
        {{"--json", "--run"}, Options::Action::json, ""},
        {{"--run", "--bogus"}, Options::Action::usageError, "--bogus"},
    };
    for (const Row& row : rows) {
        // The program's name takes the first place, as in main. No null pointer follows the last
        // argument here, so parseOptions has to stop at the count it is given.
        std::vector<const char*> argv = {"ramsweep-plan"};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const Options options = parseOptions(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.action, row.action) << testing::PrintToString(row.arguments);
        EXPECT_EQ(options.badArgument, row.badArgument) << testing::PrintToString(row.arguments);
        // Comparing with a string_view compares the characters; two const char pointers would be
        // compared by address.
        const bool asksToRun =
            std::find(row.arguments.begin(), row.arguments.end(), std::string_view("--run")) != row.arguments.end();
        // run is a flag beside the action, which still chooses text or JSON. A usage error clears
        // it, so "--run --bogus" must not start anything.
        EXPECT_EQ(options.run, asksToRun && row.action != Options::Action::usageError)
            << testing::PrintToString(row.arguments);
    }
}

}  // namespace
}  // namespace plan
