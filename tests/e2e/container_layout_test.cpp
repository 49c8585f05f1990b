// ramsweep in a container's view of the cgroup tree: a cgroup namespace of its
// own, rooted at a 1 GiB memory cgroup the test made and filled with page
// cache. With the memory hierarchy mounted afresh inside (what container
// runtimes do) it finds that limit and presses only on it. Still seeing the
// test's mount, whose view starts above the namespace root, it cannot name its
// group and must not guess the host: the snapshot fails with ENOENT, and
// nothing is OOM-killed (a purge sized to the host would be, every time).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "campaign_report.h"
#include "child_process.h"
#include "e2e_environment.h"
#include "log_lines.h"
#include "memory_cgroup.h"
#include "skip.h"
#include "page_cache.h"
#include "sparse_file.h"
#include "staged_install_suite.h"

namespace e2e {
namespace {

constexpr std::uint64_t kLimitBytes = kGiB;
constexpr std::uint64_t kCacheBytes = 512 * kMiB;

struct LayoutCase {
    const char* name;
    CgroupView view;
    bool snapshotFails;
};

const LayoutCase kLayouts[] = {
    {"FreshCgroupMount", CgroupView::kNewNamespaceFreshMount, false},
    {"HostCgroupMountVisible", CgroupView::kNewNamespaceHostMount, true},
};

void PrintTo(const LayoutCase& layout, std::ostream* out) {
    *out << layout.name;
}

// No plug-in: when the snapshot fails every way fails, and the two lines
// and exit 255 show it; the host's caches are never dropped.
class ContainerLayout : public StagedInstallSuite<LayoutCase> {};

TEST_P(ContainerLayout, FindsTheLimitOrFailsClosedAndKillsNobody) {
    const LayoutCase& layout = GetParam();
    MEMORY_CGROUP_OR_SKIP(group, kLimitBytes);
    ASSERT_TRUE(install_ != nullptr && install_->valid());
    const test_support::SparseFile cache(kCacheBytes);
    ASSERT_TRUE(readIntoPageCache(cache, *group));
    const auto cacheBefore = group->cacheBytes();

    ChildSpec spec;
    spec.executable = install_->executable();
    spec.cgroupProcsFile = group->procsFile();
    spec.cgroupView = layout.view;
    const bool v1 = group->version() == test_support::MemoryCgroup::Version::v1;
    spec.freshCgroupMount = {group->mountPoint(), v1 ? "cgroup" : "cgroup2", v1 ? "memory" : ""};
    const ProcessOutcome outcome = runChild(spec);
    const auto cacheAfter = group->cacheBytes();
    const auto oomKills = group->oomKillCount();

    ASSERT_EQ(outcome.setupError, "");
    if (layout.snapshotFails) {
        const std::string line = R"(\[GetPhysMemoryInfo\] get host statics fail: )" + std::to_string(ENOENT);
        EXPECT_TRUE(outcome.exited && outcome.exitCode == 255) << describe(outcome);
        EXPECT_TRUE(logLinesMatch(outcome, {line, line}));
    } else {
        EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
        EXPECT_TRUE(logLinesMatch(outcome, {}));
    }
    EXPECT_EQ(oomKills, 0u);
    std::printf("[container] %s: cache %llu -> %llu MiB, %lld ms\n", layout.name,
                static_cast<unsigned long long>(cacheBefore.value_or(0) / kMiB),
                static_cast<unsigned long long>(cacheAfter.value_or(0) / kMiB),
                static_cast<long long>(outcome.elapsed.count()));
    reportCampaignRun(std::string("container-") + layout.name, outcome, oomKills.value_or(0), 0);
}

INSTANTIATE_TEST_SUITE_P(CgroupNamespace, ContainerLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
