// The host scenario: ramsweep on the whole machine while another process holds
// a large share of its free memory in anonymous pages, which without swap
// nothing can reclaim. The kernel's oom_kill counter must not move.
//
// This is a host-wide purge: it touches nearly all free memory of the machine
// and disturbs everything else running there. It is built but never run by
// CTest; tests/e2e/campaign.sh --host runs it, and only with
// RAMSWEEP_ALLOW_HOST_PURGE=1 in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "campaign_report.h"
#include "child_process.h"
#include "drop_caches_stand_in.h"
#include "e2e_environment.h"
#include "fixture_text.h"
#include "memory_holder.h"

namespace e2e {
namespace {

using test_support::readWholeFile;

// The share of MemAvailable that the holder takes.
constexpr double kHolderShare = 0.6;

std::optional<std::uint64_t> namedCount(const std::string& text, const std::string& name) {
    const auto lineStart = text.find(name);
    if (lineStart == std::string::npos) {
        return std::nullopt;
    }
    const auto digits = text.find_first_of("0123456789", lineStart + name.size());
    if (digits == std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(text.substr(digits));
}

std::optional<std::uint64_t> hostOomKills() {
    return namedCount(readWholeFile("/proc/vmstat"), "\noom_kill ");
}

TEST(HostScenario, PurgeBesideAnAnonymousHolderKillsNobody) {
    const char* allowed = std::getenv("RAMSWEEP_ALLOW_HOST_PURGE");
    if (allowed == nullptr || std::string(allowed) != "1") {
        GTEST_SKIP() << "a host-wide purge: set RAMSWEEP_ALLOW_HOST_PURGE=1 (tests/e2e/campaign.sh --host)";
    }
    if (!runningAsRoot()) {
        GTEST_SKIP() << "needs root for the private mount namespace";
    }
    const auto availableKiB = namedCount(readWholeFile("/proc/meminfo"), "MemAvailable:");
    const auto oomKillsBefore = hostOomKills();
    ASSERT_TRUE(availableKiB && oomKillsBefore);
    const std::uint64_t holdBytes =
        static_cast<std::uint64_t>(static_cast<double>(*availableKiB * 1024) * kHolderShare) / kMiB * kMiB;

    MemoryHolder holder(nullptr, holdBytes);
    ASSERT_TRUE(holder.ready()) << holder.error();
    ScratchFolder scratch;
    DropCachesStandIn dropCaches(scratch);
    ASSERT_TRUE(dropCaches.valid());

    ChildSpec spec;
    spec.executable = kRamsweepPath;
    spec.bindMounts = {dropCaches.bindMount()};
    const ProcessOutcome outcome = runChild(spec, std::chrono::minutes(10));
    const auto oomKillsAfter = hostOomKills();

    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(dropCaches.writtenText(), "") << "the first way failed and the disk-buffer way ran";
    EXPECT_EQ(oomKillsAfter, oomKillsBefore);
    EXPECT_TRUE(holder.alive());
    const bool intact = holder.verifyAndStop();
    EXPECT_TRUE(intact) << holder.error();
    std::printf("[host] held %llu MiB of %llu MiB available; ramsweep took %lld ms\n",
                static_cast<unsigned long long>(holdBytes / kMiB),
                static_cast<unsigned long long>(*availableKiB / 1024), static_cast<long long>(outcome.elapsed.count()));
    reportCampaignRun("host-beside-holder", outcome, oomKillsAfter.value_or(0) - oomKillsBefore.value_or(0),
                      intact ? 0 : 1);
}

}  // namespace
}  // namespace e2e
