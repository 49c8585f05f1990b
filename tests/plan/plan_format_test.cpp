// ramsweep-plan's outputs from fixture reports, and its command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "plan_format.h"
#include "plan_options.h"
#include "plan_run.h"

namespace plan {
namespace {

// 1 GiB free, 2.5 GiB inactive in a 4 GiB cgroup, 2 workers: band 2F < I < 4F.
PlanReport cgroupFixture() {
    PlanReport report;
    report.programVersion = "0.1.0";
    report.pageSizeBytes = 4096;
    report.counts = PageCounts{262144, 655360, 1000, 2000};
    report.groupFinding = "limited";
    report.group = LimitingGroup{"/sys/fs/cgroup/memory/jobs/\"a\\b\"", "v1", 4294967296, ""};
    report.band = DemandBand::inactiveUnderFourTimesFree;
    report.demandBytes = 2415919104;
    report.workerCount = 2;
    report.pagesPerWorker = 294912;
    report.lock = {"held", "/run/ramsweep.lock", ""};
    report.diskBufferWay = {"none", "cgroup v1 limits this run, and v1 cannot reclaim one group's cache alone"};
    report.cacheBytes = 157286400;
    report.cacheScope = "group";
    return report;
}

// The snapshot failed and nothing limits the process.
PlanReport failedFixture() {
    PlanReport report;
    report.programVersion = "0.1.0";
    report.pageSizeBytes = 4096;
    report.snapshotError = "the memory snapshot failed";
    report.groupFinding = "unlimited";
    report.whyNoGroup = "no memory cgroup of this process has a limit";
    report.workerCount = 1;
    report.lock = {"unknown", "/run/lock/ramsweep.lock", "Permission denied"};
    report.diskBufferWay = {"host-wide drop", "no memory limit applies: the whole machine is the scope"};
    report.cacheScope = "host";
    return report;
}

TEST(PlanFormat, JsonHoldsEveryFieldWithNullsForWhatIsMissing) {
    EXPECT_EQ(formatJson(cgroupFixture()),
              "{\"program\":\"ramsweep-plan\",\"version\":\"0.1.0\",\"page_size\":4096,"
              "\"pages\":{\"free\":262144,\"inactive\":655360,\"active\":1000,\"wired\":2000},"
              "\"snapshot_error\":null,\"group_finding\":\"limited\","
              "\"limiting_group\":{\"path\":\"/sys/fs/cgroup/memory/jobs/\\\"a\\\\b\\\"\",\"version\":\"v1\","
              "\"limit_bytes\":4294967296,\"how_found\":null},\"why_no_group\":null,"
              "\"cache\":{\"scope\":\"group\",\"bytes\":157286400},\"pressure_purge_runs\":true,"
              "\"demand\":{\"band\":\"2F < I < 4F\",\"rule\":\"F + I/2\",\"bytes\":2415919104},"
              "\"workers\":2,\"pages_per_worker\":294912,"
              "\"purge_lock\":{\"state\":\"held\",\"path\":\"/run/ramsweep.lock\",\"detail\":null},"
              "\"disk_buffer_way\":{\"way\":\"none\",\"reason\":\"cgroup v1 limits this run, and v1 cannot "
              "reclaim one group's cache alone\"}}\n");
    EXPECT_EQ(formatJson(failedFixture()),
              "{\"program\":\"ramsweep-plan\",\"version\":\"0.1.0\",\"page_size\":4096,"
              "\"pages\":null,\"snapshot_error\":\"the memory snapshot failed\",\"group_finding\":\"unlimited\","
              "\"limiting_group\":null,\"why_no_group\":\"no memory cgroup of this process has a limit\","
              "\"cache\":null,\"pressure_purge_runs\":true,"
              "\"demand\":null,\"workers\":1,\"pages_per_worker\":null,"
              "\"purge_lock\":{\"state\":\"unknown\",\"path\":\"/run/lock/ramsweep.lock\","
              "\"detail\":\"Permission denied\"},"
              "\"disk_buffer_way\":{\"way\":\"host-wide drop\",\"reason\":\"no memory limit applies: the whole "
              "machine is the scope\"}}\n");
}

TEST(PlanFormat, TextNamesTheGroupTheBandAndTheLock) {
    PlanReport report = cgroupFixture();
    report.group->howFound = "the nearest limit above the process's group";
    EXPECT_EQ(formatText(report),
              "ramsweep-plan 0.1.0: what a run of ramsweep would do now (this program takes nothing)\n"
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
              "purge lock      held by another process (/run/ramsweep.lock): a run now waits until it is let go\n"
              "disk buffers    none, if the pressure purge fails: cgroup v1 limits this run, and v1 cannot reclaim "
              "one group's cache alone\n");

    const std::string failed = formatText(failedFixture());
    EXPECT_NE(failed.find("page counts     unknown: the memory snapshot failed\n"), std::string::npos) << failed;
    EXPECT_NE(failed.find("limiting group  none: no memory cgroup of this process has a limit\n"), std::string::npos)
        << failed;
    EXPECT_NE(failed.find("demand          none: the pressure purge fails"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("demand band"), std::string::npos) << failed;
}

TEST(PlanFormat, ZeroDemandSaysThePurgeTakesNothing) {
    PlanReport report = cgroupFixture();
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
    report.lock = {"unusable", "/run/ramsweep.lock", "Too many levels of symbolic links", false};
    const std::string text = formatText(report);
    EXPECT_NE(text.find("demand          none: without a purge lock the pressure purge does not start\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("workers"), std::string::npos) << text;
    EXPECT_NE(text.find("purge lock      none can be had (/run/ramsweep.lock: Too many levels of symbolic links): a "
                        "run does not press"),
              std::string::npos)
        << text;
    EXPECT_NE(formatJson(report).find("\"pressure_purge_runs\":false"), std::string::npos);
}

// A band that asks for free memory only takes no cache: a user who sees a run
// free nothing must be able to read why.
TEST(PlanFormat, TheBandThatTakesNoCacheSaysSo) {
    const std::string note =
        "note            inactive is at most free: the rule asks for free memory only and takes no cache at all\n";
    PlanReport report = cgroupFixture();
    EXPECT_EQ(formatText(report).find(note), std::string::npos);
    report.band = DemandBand::inactiveAtMostFree;
    EXPECT_NE(formatText(report).find(note), std::string::npos);
}

TEST(PlanFormat, EveryBandIsNamedByItsConditionAndRule) {
    struct Row {
        DemandBand band;
        const char* condition;
        const char* rule;
    };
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

// Which way a run took, read from outside it.
TEST(PlanRun, TheWayTakenIsReadFromTheOutcome) {
    const std::string failLine = "2026-12-15 07:58:32.123 ramsweep[1:1] [err] CPOSXPurgeAllDiskBuffers fail";
    PlanReport before = cgroupFixture();  // demand 2.25 GiB, group cache 150 MiB
    PlanReport reclaimed = before;
    reclaimed.cacheBytes = 1u << 20;
    PlanReport zeroDemand = before;
    zeroDemand.demandBytes = 0;
    struct Row {
        const char* name;
        const PlanReport& before;
        RunOutcome run;
        const PlanReport& after;
        const char* way;
    };
    const Row rows[] = {
        {"pressed its demand", before, {"r", "", true, 0, 0, 1.0, 2415919104, 0, {}}, before, "pressure purge"},
        {"zero demand", zeroDemand, {"r", "", true, 0, 0, 0.1, 4u << 20, 0, {}}, zeroDemand, "pressure purge"},
        {"host-wide drop", before, {"r", "", true, 0, 0, 0.1, 4u << 20, 1, {}}, before,
         "disk buffers: host-wide drop"},
        {"group reclaim", before, {"r", "", true, 0, 0, 0.1, 4u << 20, 0, {}}, reclaimed,
         "disk buffers: group reclaim"},
        {"the disk-buffer way failed", before, {"r", "", true, 0, 0, 0.1, 4u << 20, 0, {failLine}}, before,
         "memory check only"},
        {"nothing shows", before, {"r", "", true, 0, 0, 0.1, 4u << 20, 0, {}}, before, "unknown"},
        {"exit 255", before, {"r", "", true, 255, 0, 0.1, 4u << 20, 0, {failLine}}, before, "none"},
        {"killed", before, {"r", "", false, -1, 9, 0.1, 4u << 20, 0, {}}, before, "none"},
        {"not started", before, {"r", "No such file or directory", false, -1, 0, 0, 0, 0, {}}, before, "none"},
    };
    for (const Row& row : rows) {
        std::string basis;
        EXPECT_EQ(inferWayTaken(row.before, row.run, row.after, basis), row.way) << row.name;
        EXPECT_FALSE(basis.empty()) << row.name;
    }
}

TEST(PlanRun, TheReportShowsBeforeAndAfter) {
    RunReport report;
    report.before = cgroupFixture();
    report.after = cgroupFixture();
    report.after.cacheBytes = 1u << 20;
    report.run = {"/opt/ramsweep/bin/ramsweep", "", true, 0, 0, 1.5, 4u << 20, 0, {}};
    report.way = "disk buffers: group reclaim";
    report.wayBasis = "why";
    const std::string text = formatRunText(report);
    EXPECT_NE(text.find("cache (group)   150.0 MiB                   1.0 MiB\n"), std::string::npos) << text;
    EXPECT_NE(text.find("way taken       disk buffers: group reclaim (why)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("exit status     0\n"), std::string::npos) << text;
    const std::string json = formatRunJson(report);
    EXPECT_EQ(json.rfind("{\"program\":\"ramsweep-plan\",\"action\":\"run\",\"way_taken\":\"disk buffers: group "
                         "reclaim\",\"way_basis\":\"why\",\"run\":{\"executable\":\"/opt/ramsweep/bin/ramsweep\","
                         "\"start_error\":null,\"exit_status\":0,\"signal\":null,\"seconds\":1.500,"
                         "\"peak_resident_bytes\":4194304,\"host_cache_drops\":0,\"log\":[]},\"before\":{",
                         0),
              0u)
        << json;
    EXPECT_EQ(json.back(), '\n');
    EXPECT_EQ(json.find('\n'), json.size() - 1);
}

TEST(PlanOptions, HelpAndVersionWinAnythingUnknownIsAUsageError) {
    struct Row {
        std::vector<const char*> arguments;
        Options::Action action;
        const char* badArgument;
    };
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
        std::vector<const char*> argv = {"ramsweep-plan"};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const Options options = parseOptions(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.action, row.action) << testing::PrintToString(row.arguments);
        EXPECT_EQ(options.badArgument, row.badArgument) << testing::PrintToString(row.arguments);
        const bool asksToRun =
            std::find(row.arguments.begin(), row.arguments.end(), std::string_view("--run")) != row.arguments.end();
        EXPECT_EQ(options.run, asksToRun && row.action != Options::Action::usageError)
            << testing::PrintToString(row.arguments);
    }
}

}  // namespace
}  // namespace plan
