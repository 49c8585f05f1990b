// ramsweep under valgrind's memcheck, end to end: a whole run inside a small
// cgroup with no error and no leak reported.
#include <gtest/gtest.h>

#include <unistd.h>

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

constexpr const char* kValgrindPath = "/usr/bin/valgrind";
// Sized so that the run cannot reach the OOM killer however late the arena's
// guard runs: under valgrind the threads take turns, so the guard may wake
// only after a worker has gone past the margin (the group's peak reaches its
// limit). The cache is far below the free memory beside it, so the demand
// covers free memory only and leaves the whole cache for the kernel to reclaim
// instead of killing: a 256 MiB cushion, which holds while other tests press
// on the machine beside it.
constexpr std::uint64_t kLimitBytes = kGiB;
constexpr std::uint64_t kCacheBytes = 256 * kMiB;
constexpr int kValgrindErrorExit = 99;

TEST(Valgrind, MemcheckFindsNothingInAWholeRun) {
    if (kBuiltWithSanitizers) {
        GTEST_SKIP() << "valgrind cannot run a binary built with sanitizers";
    }
    if (::access(kValgrindPath, X_OK) != 0) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    MEMORY_CGROUP_OR_SKIP(group, kLimitBytes);
    ScratchFolder scratch;
    DropCachesStandIn dropCaches(scratch);
    ASSERT_TRUE(dropCaches.valid());
    const test_support::SparseFile cache(kCacheBytes);
    ASSERT_TRUE(readIntoPageCache(cache, *group));

    // -q: valgrind prints only what it finds, so a clean run leaves stderr empty.
    ChildSpec spec;
    spec.executable = kValgrindPath;
    spec.arguments = {"-q", "--error-exitcode=" + std::to_string(kValgrindErrorExit), "--leak-check=full",
                      "--show-leak-kinds=definite,indirect,possible",
                      "--errors-for-leak-kinds=definite,indirect,possible", kRamsweepPath};
    spec.cgroupProcsFile = group->procsFile();
    spec.bindMounts = {dropCaches.bindMount()};
    const auto cacheBefore = group->cacheBytes();
    const ProcessOutcome outcome = runChild(spec, std::chrono::minutes(5));
    const auto cacheAfter = group->cacheBytes();

    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(dropCaches.writtenText(), "") << "the first way failed under valgrind";
    const auto oomKills = group->oomKillCount();
    EXPECT_EQ(oomKills, 0u);
    ASSERT_TRUE(cacheBefore && cacheAfter);
    EXPECT_GE(*cacheAfter, *cacheBefore / 2) << "the demand took the cushion: the scenario no longer keeps the run "
                                                "clear of the OOM killer";
    reportCampaignRun("valgrind-memcheck@1GiB", outcome, oomKills.value_or(0), 0);
}

}  // namespace
}  // namespace e2e
