// One real pressure purge, inside a memory cgroup of the test's own: the
// purge must press the cgroup's page cache out without waking its OOM killer.
#include <chrono>
#include <cstdio>
#include <iostream>

#include <gtest/gtest.h>

#include "cgroup_child.h"
#include "fixture_files.h"
#include "memory_cgroup.h"
#include "skip.h"
#include "ramsweep.h"
#include "sparse_file.h"
#include "memory/touch_cost.h"

namespace {

using namespace linux_test;

TEST(PressurePurgeInCgroup, PressesOutTheCacheWithoutAnOomKill) {
    // 448 MiB of cache under a 512 MiB limit: inactive far above free, so the
    // purge demands all of free and all of inactive, as much as can be safe.
    constexpr std::uint64_t kLimitBytes = 512 * kMiB;
    constexpr std::uint64_t kCacheBytes = 448 * kMiB;
    MEMORY_CGROUP_OR_SKIP(group, kLimitBytes);
    const test_support::SparseFile file(kCacheBytes);
    ASSERT_TRUE(file.valid()) << "no disk file system for a cache file";

    const auto outcome = test_support::runInCgroup(*group, [&]() -> std::string {
        if (file.readAll() != static_cast<std::int64_t>(kCacheBytes)) {
            return "cannot read the cache file";
        }
        const auto cacheBefore = group->cacheBytes();
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t result = purgeRamByZoneAlloc();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        char report[128];
        std::snprintf(report, sizeof report, "result=%d cacheBefore=%llu elapsedMs=%lld", result,
                      static_cast<unsigned long long>(cacheBefore.value_or(0)),
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        return report;
    });
    ASSERT_TRUE(outcome.exited && outcome.exitCode == 0) << outcome.describe();

    int result = -1;
    unsigned long long cacheBefore = 0;
    long long elapsedMs = 0;
    ASSERT_EQ(std::sscanf(outcome.report.c_str(), "result=%d cacheBefore=%llu elapsedMs=%lld", &result, &cacheBefore,
                          &elapsedMs),
              3)
        << outcome.report;
    const auto cacheAfter = group->cacheBytes();
    ASSERT_TRUE(cacheAfter.has_value());
    std::cout << "pressure purge in a " << kLimitBytes / kMiB << " MiB cgroup: cache " << cacheBefore / kMiB
              << " MiB -> " << *cacheAfter / kMiB << " MiB in " << elapsedMs << " ms\n";
    RecordProperty("cacheBeforeMiB", static_cast<int>(cacheBefore / kMiB));
    RecordProperty("cacheAfterMiB", static_cast<int>(*cacheAfter / kMiB));
    RecordProperty("elapsedMs", static_cast<int>(elapsedMs));

    EXPECT_EQ(result, 0);
    EXPECT_GE(cacheBefore, kCacheBytes - 16 * kMiB) << "the file's pages were not charged to the cgroup";
    // A plain build presses out nearly all of it; a sanitized one, whose
    // touched pages cost more than their size (touch_cost.h), less.
    const bool plainBuild = platform::memory::kTouchCostEighths == platform::memory::kPlainTouchCostEighths;
    const unsigned long long cacheLeftAtMost = plainBuild ? cacheBefore / 4 : cacheBefore - cacheBefore / 4;
    EXPECT_LE(*cacheAfter, cacheLeftAtMost) << "the purge left the cache in place";
    EXPECT_EQ(group->oomKillCount(), 0u);
}

}  // namespace
