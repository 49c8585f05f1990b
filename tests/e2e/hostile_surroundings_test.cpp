// ramsweep where the process's own surroundings are unkind: a standard error
// whose reader has gone, a small stack. Neither may change how a run ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string>

#include "campaign_report.h"
#include "child_process.h"
#include "drop_caches_stand_in.h"
#include "e2e_environment.h"
#include "memory_cgroup.h"
#include "skip.h"
#include "page_cache.h"
#include "sparse_file.h"

namespace e2e {
namespace {

constexpr std::uint64_t kLimitBytes = 256 * kMiB;
// Well over four times the free memory beside it: the demand covers all of it.
constexpr std::uint64_t kCacheBytes = 224 * kMiB;

// `ramsweep 2>&1 | true` with the kernel's counters unreadable: every way logs
// a line into a pipe nobody reads. A failed log line must leave the chain going.
struct BrokenPipeCase {
    const char* name;
    bool runAsNobody;
    int exitCode;      // root's disk-buffer way reclaims the group's cache (cgroup v2)
    int exitCodeOnV1;  // where it cannot: cgroup v1 has no reclaim of one group alone
};

const BrokenPipeCase kBrokenPipeCases[] = {
    {"RootFallsBackToTheDiskBufferWay", false, 0, 255},
    {"NobodyRunsEveryWayAndFails", true, 255, 255},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BrokenPipeCase& brokenPipe, std::ostream* out) {
    *out << brokenPipe.name;
}

class BrokenStandardError : public ::testing::TestWithParam<BrokenPipeCase> {};

TEST_P(BrokenStandardError, ALogLineThatCannotBeWrittenDoesNotEndTheRun) {
    const BrokenPipeCase& brokenPipe = GetParam();
    MEMORY_CGROUP_OR_SKIP(group, kLimitBytes);
    ScratchFolder scratch;
    DropCachesStandIn dropCaches(scratch);
    ASSERT_TRUE(dropCaches.valid());

    ChildSpec spec;
    spec.executable = kRamsweepPath;
    spec.cgroupProcsFile = group->procsFile();
    spec.bindMounts = {dropCaches.bindMount(), {scratch.write("meminfo", "junk\n"), "/proc/meminfo"}};
    spec.runAsNobody = brokenPipe.runAsNobody;
    spec.standardErrorReaderGone = true;
    const ProcessOutcome outcome = runChild(spec);

    ASSERT_EQ(outcome.setupError, "");
    EXPECT_FALSE(!outcome.exited && outcome.signalNumber == SIGPIPE) << "killed by SIGPIPE on its first log line";
    const bool onV1 = group->version() == test_support::MemoryCgroup::Version::v1;
    EXPECT_TRUE(outcome.exited && outcome.exitCode == (onV1 ? brokenPipe.exitCodeOnV1 : brokenPipe.exitCode))
        << describe(outcome);
    // Inside a limit the disk-buffer way never drops the machine's caches.
    EXPECT_EQ(dropCaches.writtenText(), "");
    reportCampaignRun(std::string("broken-stderr:") + brokenPipe.name, outcome, group->oomKillCount().value_or(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Surroundings, BrokenStandardError, ::testing::ValuesIn(kBrokenPipeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// /bin/true and cat run in 16 KiB of stack; so must a whole purge, which
// evicts the cgroup's cache as it would with any stack.
class SmallStack : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SmallStack, AWholePurgeRunsInIt) {
    if (kBuiltWithSanitizers) {
        GTEST_SKIP() << "a sanitizer's runtime needs more stack than this for itself";
    }
    MEMORY_CGROUP_OR_SKIP(group, kLimitBytes);
    ScratchFolder scratch;
    DropCachesStandIn dropCaches(scratch);
    ASSERT_TRUE(dropCaches.valid());
    const test_support::SparseFile cache(kCacheBytes);
    ASSERT_TRUE(readIntoPageCache(cache, *group));
    const auto cacheBefore = group->cacheBytes();

    ChildSpec spec;
    spec.executable = kRamsweepPath;
    spec.cgroupProcsFile = group->procsFile();
    spec.bindMounts = {dropCaches.bindMount()};
    spec.stackLimitBytes = GetParam();
    // The environment sits on the same stack; a test runner's (CI's, a
    // developer's shell) would decide the outcome instead of the program.
    spec.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    const ProcessOutcome outcome = runChild(spec);
    const auto cacheAfter = group->cacheBytes();

    ASSERT_EQ(outcome.setupError, "");
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(dropCaches.writtenText(), "") << "the pressure purge failed";
    ASSERT_TRUE(cacheBefore && cacheAfter);
    EXPECT_LT(*cacheAfter, *cacheBefore / 4) << "cache before " << *cacheBefore << ", after " << *cacheAfter;
    const auto oomKills = group->oomKillCount();
    EXPECT_EQ(oomKills, 0u);
    reportCampaignRun("stack-" + std::to_string(GetParam() / 1024) + "KiB", outcome, oomKills.value_or(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Surroundings, SmallStack, ::testing::Values(16 * 1024, 24 * 1024, 28 * 1024),
                         [](const auto& info) { return std::to_string(info.param / 1024) + "KiB"; });

}  // namespace
}  // namespace e2e
