// ramsweep-plan's outputs from fixture reports, and its command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan_format.h"
#include "plan_options.h"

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
    return report;
}

TEST(PlanFormat, JsonHoldsEveryFieldWithNullsForWhatIsMissing) {
    EXPECT_EQ(formatJson(cgroupFixture()),
              "{\"program\":\"ramsweep-plan\",\"version\":\"0.1.0\",\"page_size\":4096,"
              "\"pages\":{\"free\":262144,\"inactive\":655360,\"active\":1000,\"wired\":2000},"
              "\"snapshot_error\":null,\"group_finding\":\"limited\","
              "\"limiting_group\":{\"path\":\"/sys/fs/cgroup/memory/jobs/\\\"a\\\\b\\\"\",\"version\":\"v1\","
              "\"limit_bytes\":4294967296,\"how_found\":null},\"why_no_group\":null,"
              "\"demand\":{\"band\":\"2F < I < 4F\",\"rule\":\"F + I/2\",\"bytes\":2415919104},"
              "\"workers\":2,\"pages_per_worker\":294912,"
              "\"purge_lock\":{\"state\":\"held\",\"path\":\"/run/ramsweep.lock\",\"detail\":null}}\n");
    EXPECT_EQ(formatJson(failedFixture()),
              "{\"program\":\"ramsweep-plan\",\"version\":\"0.1.0\",\"page_size\":4096,"
              "\"pages\":null,\"snapshot_error\":\"the memory snapshot failed\",\"group_finding\":\"unlimited\","
              "\"limiting_group\":null,\"why_no_group\":\"no memory cgroup of this process has a limit\","
              "\"demand\":null,\"workers\":1,\"pages_per_worker\":null,"
              "\"purge_lock\":{\"state\":\"unknown\",\"path\":\"/run/lock/ramsweep.lock\","
              "\"detail\":\"Permission denied\"}}\n");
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
              "demand band     2F < I < 4F, so the demand is F + I/2\n"
              "demand          2415919104 bytes (2.2 GiB)\n"
              "workers         2, each taking 294912 pages of 4096 bytes\n"
              "purge lock      held by another process (/run/ramsweep.lock): a run now waits until it is let go\n");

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
        {"well-formed UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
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
    };
    for (const Row& row : rows) {
        std::vector<const char*> argv = {"ramsweep-plan"};
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const Options options = parseOptions(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(options.action, row.action) << testing::PrintToString(row.arguments);
        EXPECT_EQ(options.badArgument, row.badArgument) << testing::PrintToString(row.arguments);
    }
}

}  // namespace
}  // namespace plan
