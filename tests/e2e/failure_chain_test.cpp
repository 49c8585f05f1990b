// The chain's other paths, steered from outside the process: the kernel's
// counters made unreadable by a fixture bound over /proc/meminfo, the arena
// refused by an address-space limit, the plug-in left out of the staged copy or
// refused its drop_caches by running as nobody. Each path's exit status and
// exact log lines.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include <ostream>
#include <string>
#include <vector>

#include "campaign_report.h"
#include "child_process.h"
#include "e2e_environment.h"
#include "filled_cgroup.h"
#include "log_lines.h"
#include "skip.h"
#include "staged_install.h"

namespace e2e {
namespace {

constexpr std::uint64_t kLimitBytes = 256 * kMiB;
constexpr Contents kNothingInside{"empty", 0.0, 0.0};
// Enough to load ramsweep, its libraries and the plug-in; far too little for
// an arena sized for most of a 256 MiB cgroup.
constexpr std::uint64_t kAddressSpaceLimitBytes = 64 * kMiB;

// An empty /proc/meminfo: every snapshot fails, with EINVAL.
const std::string kEinvalStatisticsLine = R"(\[GetPhysMemoryInfo\] get host statics fail: 22)";

enum class Counters { kReadable, kEmptyMeminfo };
enum class User { kRoot, kNobody };

struct ChainCase {
    const char* name;
    PlugIn plugIn;
    Counters counters;
    bool arenaOutOfAddressSpace;
    User user;
    int exitCode;
    std::vector<std::string> lines;
    // Where root's disk-buffer way runs, inside the test's limit: on cgroup v2
    // it reclaims the group's own cache and works (exitCode, lines above); on
    // v1, which has no reclaim of one group alone, it fails with its line.
    std::optional<std::pair<int, std::vector<std::string>>> onCgroupV1;
};

const ChainCase kChainCases[] = {
    {"EveryWayFailsWithoutPlugIn", PlugIn::kAbsent, Counters::kEmptyMeminfo, false, User::kRoot, 255,
     {kEinvalStatisticsLine, kEinvalStatisticsLine}, std::nullopt},
    {"EveryWayFailsAndPlugInIsRefused", PlugIn::kPresent, Counters::kEmptyMeminfo, false, User::kNobody, 255,
     {kEinvalStatisticsLine, kPurgeDiskBuffersFailLine, kEinvalStatisticsLine}, std::nullopt},
    {"SnapshotFailsThenDiskBuffersPurged", PlugIn::kPresent, Counters::kEmptyMeminfo, false, User::kRoot, 0,
     {kEinvalStatisticsLine},
     std::pair<int, std::vector<std::string>>{
         255, {kEinvalStatisticsLine, kPurgeDiskBuffersFailLine, kEinvalStatisticsLine}}},
    {"ArenaRefusedThenDiskBuffersPurged", PlugIn::kPresent, Counters::kReadable, true, User::kRoot, 0, {},
     std::pair<int, std::vector<std::string>>{0, {kPurgeDiskBuffersFailLine}}},
    {"ArenaRefusedPlugInRefusedSnapshotSucceeds", PlugIn::kPresent, Counters::kReadable, true, User::kNobody, 0,
     {kPurgeDiskBuffersFailLine}, std::nullopt},
    {"ArenaRefusedWithoutPlugInSnapshotSucceeds", PlugIn::kAbsent, Counters::kReadable, true, User::kRoot, 0, {},
     std::nullopt},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ChainCase& chainCase, std::ostream* out) {
    *out << chainCase.name;
}

class FallbackChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(FallbackChain, ExitStatusAndLogLines) {
    const ChainCase& chainCase = GetParam();
    if (chainCase.arenaOutOfAddressSpace && kBuiltWithSanitizers) {
        GTEST_SKIP() << "a sanitizer's shadow memory cannot be reserved under RLIMIT_AS";
    }
    const FilledCgroup filled = fillCgroup(kLimitBytes, kNothingInside);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const test_support::MemoryCgroup* group = filled.group.get();
    const ScratchFolder& scratch = *filled.scratch;
    const DropCachesStandIn& dropCaches = *filled.dropCaches;
    const StagedInstall install(chainCase.plugIn);
    ASSERT_TRUE(install.valid());

    ChildSpec spec;
    spec.executable = install.executable();
    spec.cgroupProcsFile = group->procsFile();
    spec.bindMounts = {dropCaches.bindMount()};
    spec.runAsNobody = chainCase.user == User::kNobody;
    if (chainCase.counters == Counters::kEmptyMeminfo) {
        spec.bindMounts.push_back({scratch.write("meminfo", ""), "/proc/meminfo"});
    }
    if (chainCase.arenaOutOfAddressSpace) {
        spec.addressSpaceLimitBytes = kAddressSpaceLimitBytes;
    }
    const ProcessOutcome outcome = runChild(spec);

    ASSERT_EQ(outcome.setupError, "");
    const bool onV1 = chainCase.onCgroupV1 && group->version() == test_support::MemoryCgroup::Version::v1;
    const int exitCode = onV1 ? chainCase.onCgroupV1->first : chainCase.exitCode;
    EXPECT_TRUE(outcome.exited && outcome.exitCode == exitCode) << describe(outcome);
    EXPECT_TRUE(logLinesMatch(outcome, onV1 ? chainCase.onCgroupV1->second : chainCase.lines));
    // Inside a limit the disk-buffer way never drops the machine's caches.
    EXPECT_EQ(dropCaches.writtenText(), "");
    const auto oomKills = group->oomKillCount();
    EXPECT_EQ(oomKills, 0u);
    reportCampaignRun(std::string("chain:") + chainCase.name, outcome, oomKills.value_or(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, FallbackChain, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
