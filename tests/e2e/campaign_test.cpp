// The reliability campaign: ramsweep under memory pressure it did not make,
// each scenario in a memory cgroup of the test's own (root only). Whatever
// the scenario, no process may be OOM-killed, another process's memory must
// stay intact, and ramsweep must exit 0 or, when signalled, end promptly
// and leave nothing behind.
//
// Two forms: the CI form (the default) keeps to 256 MiB and 1 GiB and one
// pass; RAMSWEEP_CAMPAIGN=full adds 4 GiB and more signal timings, and
// tests/e2e/campaign.sh repeats it. Every ramsweep run prints a
// "[campaign]" line (campaign_report.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <iostream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "campaign_report.h"
#include "child_process.h"
#include "drop_caches_stand_in.h"
#include "filled_cgroup.h"
#include "fixture_text.h"
#include "e2e_environment.h"
#include "memory_cgroup.h"
#include "skip.h"
#include "memory_holder.h"
#include "staged_install.h"
#include "page_cache.h"
#include "sparse_file.h"

namespace e2e {
namespace {

using test_support::readWholeFile;

using namespace std::chrono_literals;

struct CampaignForm {
    std::vector<std::uint64_t> limitsBytes;
    std::uint64_t concurrencyLimitBytes;
    std::uint64_t signalLimitBytes;
    std::vector<std::chrono::milliseconds> signalDelays;
};

bool fullCampaign() {
    const char* form = std::getenv("RAMSWEEP_CAMPAIGN");
    return form != nullptr && std::string(form) == "full";
}

const CampaignForm& campaignForm() {
    static const CampaignForm ci{{256 * kMiB, kGiB}, kGiB, kGiB, {60ms}};
    static const CampaignForm full{{256 * kMiB, kGiB, 4 * kGiB}, kGiB, 4 * kGiB, {20ms, 50ms, 100ms}};
    return fullCampaign() ? full : ci;
}

std::string limitName(std::uint64_t limitBytes) {
    return limitBytes >= kGiB ? std::to_string(limitBytes / kGiB) + "GiB" : std::to_string(limitBytes / kMiB) + "MiB";
}

constexpr Contents kCacheFull{"cache", 0.9, 0.0};
constexpr Contents kHolder{"holder", 0.0, 0.75};
// The cache must outweigh the free memory left beside the holder more than
// four times over, in every build (a sanitizer's touch cost lowers the
// inactive count): only then does the demand cover the whole cache, with room
// to spare beside the band's boundary.
constexpr Contents kCacheAndHolder{"cache+holder", 0.44, 0.5};

// What ramsweep leaves free in a cgroup while it presses: 1% of the limit, at least 8 MiB.
std::uint64_t safetyMarginBytes(std::uint64_t limitBytes) {
    return std::max<std::uint64_t>(limitBytes / 100, 8 * kMiB);
}

// What a purge leaves at most: of the cache that was there, a quarter in a
// plain or ASan build; and of the limit, four margins unused at its peak. Under
// TSan the arena counts each byte's shadow and takes about a third as much, so
// it must evict a quarter at least, and its peak must come within an eighth of
// the limit.
constexpr double kCacheLeftShare = kPurgeShrunkByShadow ? 0.75 : 0.25;
std::uint64_t peakGapAllowedBytes(std::uint64_t limitBytes) {
    return kPurgeShrunkByShadow ? limitBytes / 8 : 4 * safetyMarginBytes(limitBytes);
}

// Ends the holder, if there is one, and says whether it was lost.
int checkHolder(FilledCgroup& filled) {
    if (!filled.holder) {
        return 0;
    }
    EXPECT_TRUE(filled.holder->alive()) << "the holder was killed";
    const bool intact = filled.holder->verifyAndStop();
    EXPECT_TRUE(intact) << filled.holder->error();
    return intact ? 0 : 1;
}

// Reclaim that came from outside the test's cgroup: writes to the host's
// drop_caches, and the host-wide reclaim of kswapd or of a direct allocation
// (the kernel counts memory cgroup reclaim apart from these). Either empties
// the test's cache too, and makes its eviction by ramsweep unmeasurable.
std::uint64_t hostReclaimEvents() {
    const std::string vmstat = readWholeFile("/proc/vmstat");
    std::uint64_t events = 0;
    for (const char* counter : {"\ndrop_pagecache ", "\npgscan_kswapd ", "\npgscan_direct "}) {
        const auto line = vmstat.find(counter);
        if (line != std::string::npos) {
            events += std::stoull(vmstat.substr(line + std::char_traits<char>::length(counter)));
        }
    }
    return events;
}

ChildSpec ramsweepIn(const test_support::MemoryCgroup& group, const DropCachesStandIn& dropCaches) {
    ChildSpec spec;
    spec.executable = kRamsweepPath;
    spec.cgroupProcsFile = group.procsFile();
    spec.bindMounts = {dropCaches.bindMount()};
    return spec;
}

// Starts one child per spec, all held at one gate until the last is forked, so
// that they start together; then waits for each. The runs take the purge lock
// one after another, so the last may wait for all the others.
std::vector<ProcessOutcome> runTogether(std::vector<ChildSpec> specs) {
    int gate[2] = {-1, -1};
    if (::pipe2(gate, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 for the start gate";
        return {};
    }
    std::vector<RunningChild> children;
    for (ChildSpec& spec : specs) {
        spec.startGateFd = gate[0];
        children.emplace_back(spec);
    }
    const std::string tickets(specs.size(), 'g');
    EXPECT_EQ(::write(gate[1], tickets.data(), tickets.size()), static_cast<ssize_t>(tickets.size()));
    ::close(gate[1]);
    ::close(gate[0]);
    std::vector<ProcessOutcome> outcomes;
    for (RunningChild& child : children) {
        outcomes.push_back(child.finish(kRunBound * static_cast<int>(specs.size())));
    }
    return outcomes;
}

void expectQuietSuccess(const ProcessOutcome& outcome, const DropCachesStandIn& dropCaches) {
    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.standardOutput, "");
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(dropCaches.writtenText(), "") << "the first way failed and the disk-buffer way ran";
}

// ---------------------------------------------------------------------------
// Limits x contents
// ---------------------------------------------------------------------------

struct PressureCase {
    std::uint64_t limitBytes;
    Contents contents;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PressureCase& pressure, std::ostream* out) {
    *out << pressure.contents.name << " in " << limitName(pressure.limitBytes);
}

class UnderPressure : public ::testing::TestWithParam<PressureCase> {};

TEST_P(UnderPressure, ExitsZeroWithoutOomKillAndLeavesOthersIntact) {
    const PressureCase& pressure = GetParam();
    const auto& limits = campaignForm().limitsBytes;
    if (std::find(limits.begin(), limits.end(), pressure.limitBytes) == limits.end()) {
        GTEST_SKIP() << limitName(pressure.limitBytes) << " runs in the full campaign (tests/e2e/campaign.sh)";
    }
    const std::uint64_t reclaimEventsBefore = hostReclaimEvents();
    FilledCgroup filled = fillCgroup(pressure.limitBytes, pressure.contents);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const DropCachesStandIn& dropCaches = *filled.dropCaches;

    const auto cacheBefore = filled.group->cacheBytes();
    const bool peakReset = filled.group->resetPeakUsage();
    const ProcessOutcome outcome = runChild(ramsweepIn(*filled.group, dropCaches));
    const auto cacheAfter = filled.group->cacheBytes();
    const auto peakBytes = filled.group->peakUsageBytes();
    const auto oomKills = filled.group->oomKillCount();

    expectQuietSuccess(outcome, dropCaches);
    EXPECT_EQ(oomKills, 0u);
    const int lost = checkHolder(filled);
    reportCampaignRun(std::string(pressure.contents.name) + "@" + limitName(pressure.limitBytes), outcome,
                      oomKills.value_or(0), lost);

    // The purge pressed the group up to its safety margin: the peak says so
    // whatever reclaimed meanwhile, since reclaim from outside only lowers usage.
    if (peakReset) {
        ASSERT_TRUE(peakBytes);
        EXPECT_GE(*peakBytes, pressure.limitBytes - peakGapAllowedBytes(pressure.limitBytes))
            << "the purge never came near the group's limit";
    }
    if (pressure.contents.cacheShare > 0) {
        ASSERT_TRUE(cacheBefore && cacheAfter);
        const double cacheShareBefore = static_cast<double>(*cacheBefore) /
                                        static_cast<double>(share(pressure.limitBytes, pressure.contents.cacheShare));
        if (cacheShareBefore < 0.9 && hostReclaimEvents() != reclaimEventsBefore) {
            GTEST_SKIP() << "the host reclaimed the test's cache before the run (" << *cacheBefore
                         << " bytes left): its eviction cannot be judged";
        }
        EXPECT_GE(cacheShareBefore, 0.9) << "the cache was not in the group before the run: " << *cacheBefore;
        // The demand took free memory and the whole clean inactive cache: the
        // kernel had to give the cache back. Reclaim from outside can only have
        // helped, and the peak above shows that ramsweep pressed.
        EXPECT_LE(static_cast<double>(*cacheAfter), static_cast<double>(*cacheBefore) * kCacheLeftShare)
            << "cache before " << *cacheBefore << ", after " << *cacheAfter;
    }
    if (!peakReset) {
        GTEST_SKIP() << "this kernel cannot reset a cgroup's peak usage: the purge's pressure was judged by the "
                        "cache alone";
    }
}

std::vector<PressureCase> pressureCases() {
    std::vector<PressureCase> cases;
    for (const std::uint64_t limitBytes : {256 * kMiB, kGiB, 4 * kGiB}) {
        for (const Contents& contents : {kCacheFull, kHolder, kCacheAndHolder}) {
            cases.push_back({limitBytes, contents});
        }
    }
    return cases;
}

std::string pressureCaseName(const ::testing::TestParamInfo<PressureCase>& info) {
    std::string contents = info.param.contents.name;
    std::replace(contents.begin(), contents.end(), '+', '_');
    return contents + "_" + limitName(info.param.limitBytes);
}

INSTANTIATE_TEST_SUITE_P(Campaign, UnderPressure, ::testing::ValuesIn(pressureCases()), pressureCaseName);

// ---------------------------------------------------------------------------
// Several runs at the same moment in one cgroup
// ---------------------------------------------------------------------------

class ConcurrentRuns : public ::testing::TestWithParam<int> {};

TEST_P(ConcurrentRuns, AllExitZeroWithoutOomKill) {
    const int runCount = GetParam();
    FilledCgroup filled = fillCgroup(campaignForm().concurrencyLimitBytes, kCacheAndHolder);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const DropCachesStandIn& dropCaches = *filled.dropCaches;

    const std::vector<ProcessOutcome> outcomes =
        runTogether(std::vector<ChildSpec>(static_cast<std::size_t>(runCount), ramsweepIn(*filled.group, dropCaches)));
    const auto oomKills = filled.group->oomKillCount();

    for (const ProcessOutcome& outcome : outcomes) {
        expectQuietSuccess(outcome, dropCaches);
    }
    EXPECT_EQ(oomKills, 0u);
    const int lost = checkHolder(filled);
    // The group's kills and its holder are counted once, with the first run.
    bool first = true;
    for (const ProcessOutcome& outcome : outcomes) {
        reportCampaignRun(std::to_string(runCount) + "-at-once@" + limitName(campaignForm().concurrencyLimitBytes),
                          outcome, first ? oomKills.value_or(0) : 0, first ? lost : 0);
        first = false;
    }
}

INSTANTIATE_TEST_SUITE_P(Campaign, ConcurrentRuns, ::testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "AtOnce"; });

// ---------------------------------------------------------------------------
// Several runs at once where the lock file cannot be had
// ---------------------------------------------------------------------------

// The lock folders each run of a case sees, all of them the same: planted by
// another user, or read-only. Root locks in /run, else /dev/shm; other users in
// /run/lock, else /tmp. The folders are the test's own, so that runs of other
// tests on the machine take no part.
struct LockSurroundings {
    const char* name;
    bool runAsNobody;
    bool runReadOnly;       // /run: root's own lock folder
    bool devShmPlanted;     // another user's file at root's fallback path
    bool userPathsPlanted;  // symlinks at both of the other users' paths
    // Where the run cannot lock, it must not press: the chain goes on.
    bool pressurePurgeRuns;
};

const LockSurroundings kLockSurroundings[] = {
    {"RootWithReadOnlyRun", false, true, false, false, true},
    {"RootWithReadOnlyRunAndDevShmPlanted", false, true, true, false, false},
    {"NobodyWithSymlinksAtBothPaths", true, false, false, true, false},
};

void PrintTo(const LockSurroundings& surroundings, std::ostream* out) {
    *out << surroundings.name;
}

class ConcurrentRunsWithoutLockFile : public ::testing::TestWithParam<LockSurroundings> {};

TEST_P(ConcurrentRunsWithoutLockFile, NoRunPressesUnseenAndNoneIsKilled) {
    constexpr int kRunCount = 8;
    const LockSurroundings& surroundings = GetParam();
    FilledCgroup filled = fillCgroup(campaignForm().concurrencyLimitBytes, kCacheAndHolder);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const DropCachesStandIn& dropCaches = *filled.dropCaches;

    ScratchFolder& scratch = *filled.scratch;
    const std::string run = scratch.makeDirectory("run");
    ASSERT_NE(scratch.makeDirectory("run/lock"), "");  // the mount point for /run/lock
    const std::string devShm = scratch.makeDirectory("dev-shm");
    const std::string runLock = scratch.makeDirectory("run-lock");
    const std::string tmp = scratch.makeDirectory("tmp");
    for (const std::string& folder : {devShm, runLock, tmp}) {
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0) << folder;
    }
    if (surroundings.devShmPlanted) {
        const std::string planted = scratch.write("dev-shm/ramsweep.lock", "");
        ASSERT_EQ(::chown(planted.c_str(), 65533, 65533), 0);
    }
    if (surroundings.userPathsPlanted) {
        const std::string elsewhere = scratch.write("elsewhere", "");
        ASSERT_EQ(::symlink(elsewhere.c_str(), (runLock + "/ramsweep.lock").c_str()), 0);
        ASSERT_EQ(::symlink(elsewhere.c_str(), (tmp + "/ramsweep.lock").c_str()), 0);
    }

    // The runs see an empty /tmp of the test's: a copy of the install outside
    // /tmp stays visible to them wherever the build tree lies.
    const StagedInstall install(PlugIn::kPresent, "/var/tmp");
    ASSERT_TRUE(install.valid());

    ChildSpec spec = ramsweepIn(*filled.group, dropCaches);
    spec.executable = install.executable();
    // /run first: /run/lock lies inside it.
    spec.bindMounts.push_back({run, "/run", surroundings.runReadOnly});
    spec.bindMounts.push_back({runLock, "/run/lock"});
    spec.bindMounts.push_back({devShm, "/dev/shm"});
    spec.bindMounts.push_back({tmp, "/tmp"});
    spec.runAsNobody = surroundings.runAsNobody;
    const std::vector<ProcessOutcome> outcomes =
        runTogether(std::vector<ChildSpec>(static_cast<std::size_t>(kRunCount), spec));
    const auto oomKills = filled.group->oomKillCount();

    for (const ProcessOutcome& outcome : outcomes) {
        ASSERT_EQ(outcome.setupError, "");
        EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
        // Nobody's disk-buffer way is refused, with its line; root's reclaims
        // the group's own cache on cgroup v2 and fails, with its line, on v1.
        const bool onV1 = filled.group->version() == test_support::MemoryCgroup::Version::v1;
        const bool refusedLine = (surroundings.runAsNobody || onV1) && !surroundings.pressurePurgeRuns;
        EXPECT_EQ(outcome.standardError.find("[err] CPOSXPurgeAllDiskBuffers fail") != std::string::npos, refusedLine)
            << outcome.standardError;
    }
    // Inside a limit the disk-buffer way never drops the machine's caches.
    EXPECT_EQ(dropCaches.writtenText(), "");
    EXPECT_EQ(oomKills, 0u);
    const int lost = checkHolder(filled);
    bool first = true;
    for (const ProcessOutcome& outcome : outcomes) {
        reportCampaignRun(std::string("no-lock-file:") + surroundings.name, outcome, first ? oomKills.value_or(0) : 0,
                          first ? lost : 0);
        first = false;
    }
}

INSTANTIATE_TEST_SUITE_P(Campaign, ConcurrentRunsWithoutLockFile, ::testing::ValuesIn(kLockSurroundings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Another process allocating while the purge holds the cgroup at its margin
// ---------------------------------------------------------------------------

// The purge presses the cgroup's cache out; a moment after it starts, another
// process takes 128 MiB, 1 MiB a millisecond, far more than the margin left
// for it. Without the arena's guard, the kernel finds nothing to reclaim and
// OOM-kills ramsweep, and sometimes the allocator after it.
TEST(AllocatorDuringPurge, BothFinishWithoutOomKill) {
    const std::uint64_t limitBytes = kGiB;
    FilledCgroup filled = fillCgroup(limitBytes, kCacheFull);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const DropCachesStandIn& dropCaches = *filled.dropCaches;

    RunningChild ramsweep(ramsweepIn(*filled.group, dropCaches));
    ASSERT_TRUE(ramsweep.waitUntilExecuted());
    MemoryHolder allocator(filled.group.get(), 128 * kMiB, std::chrono::microseconds(1000));
    const ProcessOutcome outcome = ramsweep.finish(60s);
    const auto oomKills = filled.group->oomKillCount();

    expectQuietSuccess(outcome, dropCaches);
    EXPECT_EQ(oomKills, 0u);
    EXPECT_TRUE(allocator.ready()) << allocator.error();
    EXPECT_TRUE(allocator.alive()) << "the allocator was killed";
    const bool intact = allocator.verifyAndStop();
    EXPECT_TRUE(intact) << allocator.error();
    reportCampaignRun("allocator@" + limitName(limitBytes), outcome, oomKills.value_or(0), intact ? 0 : 1);
}

// ---------------------------------------------------------------------------
// A purge that cannot act for itself: stopped, or starved of processors
// ---------------------------------------------------------------------------

std::optional<std::uint64_t> processAnonBytes(pid_t pid) {
    const std::string status = readWholeFile("/proc/" + std::to_string(pid) + "/status");
    const auto line = status.find("\nRssAnon:");
    if (line == std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(status.substr(line + std::char_traits<char>::length("\nRssAnon:"))) * 1024;
}

// Polls every 100 us: a purge of 1 GiB takes a few hundred milliseconds.
bool waitUntilAnonReaches(pid_t pid, std::uint64_t bytes, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto anonBytes = processAnonBytes(pid);
        if (!anonBytes) {
            return false;  // ended
        }
        if (*anonBytes >= bytes) {
            return true;
        }
        std::this_thread::sleep_for(100us);
    }
    return false;
}

// What ramsweep holds beyond the kernel's reach: its anonymous memory less
// what is lazily freeable (smaps_rollup), read while it is stopped.
std::optional<std::uint64_t> firmlyHeldBytes(pid_t pid) {
    const std::string rollup = readWholeFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const auto field = [&rollup](const char* name) -> std::optional<std::uint64_t> {
        const auto line = rollup.find(std::string("\n") + name);
        if (line == std::string::npos) {
            return std::nullopt;
        }
        return std::stoull(rollup.substr(line + 1 + std::char_traits<char>::length(name))) * 1024;
    };
    const auto anonymous = field("Anonymous:");
    const auto lazyFree = field("LazyFree:");
    if (!anonymous || !lazyFree) {
        return std::nullopt;
    }
    return *anonymous - std::min(*anonymous, *lazyFree);
}

// ramsweep is stopped (SIGSTOP; a frozen cgroup, a debugger or a CPU quota
// used up does the same) once its arena holds stopAtBytes of a cgroup full of
// cache, so no thread of it can give anything back; another process in the
// cgroup then takes otherBytes, and ramsweep goes on once it has them (or
// after resumeAfter). The kernel must find that memory in the arena by
// itself: nobody may be OOM-killed, ramsweep included. What it cannot find is
// what ramsweep holds firmly: the stretch each worker is writing.
struct StopCase {
    const char* name;
    std::uint64_t limitBytes;
    double cacheShare;
    std::uint64_t stopAtBytes;
    std::uint64_t otherBytes;
    std::chrono::milliseconds resumeAfter;
};

void PrintTo(const StopCase& stop, std::ostream* out) {
    *out << stop.name;
}

class StoppedPurge : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedPurge, AnotherProcessTakesMemoryWithoutOomKill) {
    if (kPurgeShrunkByShadow) {
        GTEST_SKIP() << "ThreadSanitizer's shadow, two bytes for every byte the purge touches, is firmly held "
                        "memory of the process: only the arena's own pages become lazily freeable";
    }
    const StopCase& stop = GetParam();
    FilledCgroup filled = fillCgroup(stop.limitBytes, Contents{"cache", stop.cacheShare, 0.0});
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const DropCachesStandIn& dropCaches = *filled.dropCaches;

    RunningChild ramsweep(ramsweepIn(*filled.group, dropCaches));
    ASSERT_TRUE(ramsweep.waitUntilExecuted());
    const bool reached = waitUntilAnonReaches(ramsweep.pid(), stop.stopAtBytes, 30s);
    ASSERT_EQ(::kill(ramsweep.pid(), SIGSTOP), 0);
    const auto stoppedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(reached) << "ramsweep ended before its arena held " << stop.stopAtBytes / kMiB
                         << " MiB: " << describe(ramsweep.finish(10s));
    std::this_thread::sleep_for(50ms);  // the stop reaches every thread
    const auto firmBytes = firmlyHeldBytes(ramsweep.pid());
    MemoryHolder other(filled.group.get(), stop.otherBytes);
    std::this_thread::sleep_until(stoppedAt + stop.resumeAfter);
    ::kill(ramsweep.pid(), SIGCONT);
    const ProcessOutcome outcome = ramsweep.finish(60s);
    const auto oomKills = filled.group->oomKillCount();

    expectQuietSuccess(outcome, dropCaches);
    EXPECT_EQ(oomKills, 0u);
    EXPECT_TRUE(other.ready()) << other.error();
    EXPECT_TRUE(other.alive()) << "the other process was killed";
    const bool intact = other.verifyAndStop();
    EXPECT_TRUE(intact) << other.error();
    // One stretch of 2 MiB per worker, the pages each processor may hold back
    // from the kernel's lists (2 x 31), and the process's own (stacks, the
    // runtime): a sanitizer's runtime holds more of its own.
    const long processors = std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L);
    const std::uint64_t firmBoundBytes = static_cast<std::uint64_t>(processors) * (2 * kMiB + 62 * 4096) + 8 * kMiB;
    ASSERT_TRUE(firmBytes.has_value()) << "no smaps_rollup for the stopped ramsweep";
    if (!kBuiltWithSanitizers) {
        EXPECT_LE(*firmBytes, firmBoundBytes) << "firmly held while stopped";
    }
    std::cout << "[stopped] firm_mib=" << *firmBytes / kMiB << '\n';
    reportCampaignRun(std::string("stopped-") + stop.name, outcome, oomKills.value_or(0), intact ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Campaign, StoppedPurge,
    ::testing::Values(
        // At 80% of 1 GiB, 200 MiB taken, resumed 5 s later.
        StopCase{"at80percent_1GiB", kGiB, 0.9, kGiB / 100 * 80, 200 * kMiB, 5s},
        // Early, while the workers are still writing their first stretches:
        // 128 MiB into a 512 MiB group with 300 MiB of cache, and the other
        // process takes all but 100 MiB of the group.
        StopCase{"early_512MiB", 512 * kMiB, 300.0 / 512, 128 * kMiB, 412 * kMiB, 0ms}),
    [](const auto& info) { return std::string(info.param.name); });

// As an ordinary user at nice 19 (no right to raise its priority), with every
// processor busy, beside a steady allocator that takes 128 MiB, 1 MiB a
// millisecond: ramsweep's threads get a sliver of the processors, its guard
// comes late, and the allocator's memory must come from the arena all the same.
TEST(StarvedPurge, AllocatorBesideItWithoutOomKill) {
    if (kBuiltWithSanitizers && !fullCampaign()) {
        // Starved to a sliver of the processors, a sanitized purge can outlast
        // any bound worth setting in CI on a loaded machine.
        GTEST_SKIP() << "a sanitized purge at nice 19 beside busy processors can take minutes: "
                        "tests/e2e/stopped_and_starved.sh runs it (RAMSWEEP_CAMPAIGN=full)";
    }
    const std::uint64_t limitBytes = kGiB;
    FilledCgroup filled = fillCgroup(limitBytes, kCacheFull);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const DropCachesStandIn& dropCaches = *filled.dropCaches;

    std::vector<RunningChild> spinners;
    const long processors = std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L);
    for (long i = 0; i < processors; ++i) {
        ChildSpec spin;
        spin.executable = "/bin/sh";
        spin.arguments = {"-c", "while :; do :; done"};
        spinners.emplace_back(spin);
    }
    ChildSpec spec = ramsweepIn(*filled.group, dropCaches);
    spec.runAsNobody = true;
    spec.niceValue = 19;
    RunningChild ramsweep(spec);
    ASSERT_TRUE(ramsweep.waitUntilExecuted());
    MemoryHolder allocator(filled.group.get(), 128 * kMiB, std::chrono::microseconds(1000));
    // Starved on a machine that others load as well, a run has taken 80 s.
    const ProcessOutcome outcome = ramsweep.finish(300s);
    spinners.clear();
    const auto oomKills = filled.group->oomKillCount();

    EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
    EXPECT_EQ(outcome.standardError, "");
    EXPECT_EQ(oomKills, 0u);
    EXPECT_TRUE(allocator.ready()) << allocator.error();
    EXPECT_TRUE(allocator.alive()) << "the allocator was killed";
    const bool intact = allocator.verifyAndStop();
    EXPECT_TRUE(intact) << allocator.error();
    reportCampaignRun("starved@" + limitName(limitBytes), outcome, oomKills.value_or(0), intact ? 0 : 1);
}

// ---------------------------------------------------------------------------
// A process short of descriptors or address space
// ---------------------------------------------------------------------------

// A limit that leaves the purge just enough: its memory readings may fail for
// want of a descriptor or an allocation, which says nothing about memory. The
// purge must still evict the cache, not give every page back and exit 0
// having done nothing.
struct ShortOfCase {
    const char* name;
    std::optional<std::uint64_t> openFiles;
    std::optional<std::uint64_t> addressSpaceAboveLimitBytes;
};

void PrintTo(const ShortOfCase& shortOf, std::ostream* out) {
    *out << shortOf.name;
}

class ShortOf : public ::testing::TestWithParam<ShortOfCase> {};

TEST_P(ShortOf, StillEvictsTheCache) {
    const ShortOfCase& shortOf = GetParam();
    if (shortOf.addressSpaceAboveLimitBytes && kBuiltWithSanitizers) {
        GTEST_SKIP() << "a sanitizer's shadow cannot be reserved under a small RLIMIT_AS";
    }
    const std::uint64_t limitBytes = 256 * kMiB;
    FilledCgroup filled = fillCgroup(limitBytes, kCacheFull);
    SKIP_UNLESS(filled.group) << filled.whyNot;
    ASSERT_EQ(filled.failure, "");
    const DropCachesStandIn& dropCaches = *filled.dropCaches;
    ChildSpec spec = ramsweepIn(*filled.group, dropCaches);
    spec.openFilesLimit = shortOf.openFiles;
    if (shortOf.addressSpaceAboveLimitBytes) {
        spec.addressSpaceLimitBytes = limitBytes + *shortOf.addressSpaceAboveLimitBytes;
    }
    const auto cacheBefore = filled.group->cacheBytes();
    const ProcessOutcome outcome = runChild(spec);
    const auto cacheAfter = filled.group->cacheBytes();

    expectQuietSuccess(outcome, dropCaches);
    EXPECT_EQ(filled.group->oomKillCount(), 0u);
    ASSERT_TRUE(cacheBefore && cacheAfter);
    EXPECT_LE(*cacheAfter, kPurgeShrunkByShadow ? *cacheBefore : *cacheBefore / 4)
        << "cache before " << *cacheBefore << ", after " << *cacheAfter;
}

// The standard streams take three descriptors, the purge lock one more; the
// guard's reading and each worker's may overlap. In a 256 MiB cgroup the
// arena's mapping fits from about 2 MiB of address space above the limit on:
// 8 and 16 MiB leave everything after it little room.
INSTANTIATE_TEST_SUITE_P(Campaign, ShortOf,
                         ::testing::Values(ShortOfCase{"four_free_descriptors", 7, std::nullopt},
                                           ShortOfCase{"five_free_descriptors", 8, std::nullopt},
                                           ShortOfCase{"address_space_8MiB_above", std::nullopt, 8 * kMiB},
                                           ShortOfCase{"address_space_16MiB_above", std::nullopt, 16 * kMiB}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A signal in the middle of a purge
// ---------------------------------------------------------------------------

// A killed process's memory can stay charged for a moment after it is reaped.
// Where the kernel gives each process a futex hash of its own
// (CONFIG_FUTEX_PRIVATE_HASH, as Debian's 7.3 does), a process whose thread
// count grew has swapped it for a larger one, and the old hash keeps a
// reference on the address space until an RCU callback runs, which lazy RCU
// may hold back for up to 10 s. When the process dies before that, the
// callback drops the last reference and a kernel worker unmaps the pages
// after the reaping (docs/history.md). Memory that stays charged beyond this
// bound is something the run left behind.
constexpr auto kDeferredTeardownBound = 12s;

struct SettledUsage {
    std::optional<std::uint64_t> usageBytes;  // the last reading; nullopt when it failed
    std::chrono::milliseconds waited{0};
};

// Reads the group's usage until it is at most limitBytes or the bound has passed.
SettledUsage waitForUsageAtMost(const test_support::MemoryCgroup& group, std::uint64_t limitBytes,
                                std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    SettledUsage settled;
    for (;;) {
        settled.usageBytes = group.usageBytes();
        settled.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (!settled.usageBytes || *settled.usageBytes <= limitBytes || settled.waited >= bound) {
            return settled;
        }
        std::this_thread::sleep_for(5ms);
    }
}

class SignalledMidPurge : public ::testing::TestWithParam<int> {};

TEST_P(SignalledMidPurge, EndsPromptlyAndLeavesNothingBehind) {
    const int signalNumber = GetParam();
    const std::uint64_t limitBytes = campaignForm().signalLimitBytes;
    for (const auto delay : campaignForm().signalDelays) {
        SCOPED_TRACE("signal after " + std::to_string(delay.count()) + " ms");
        FilledCgroup filled = fillCgroup(limitBytes, kCacheFull);
        SKIP_UNLESS(filled.group) << filled.whyNot;
        ASSERT_EQ(filled.failure, "");
        const DropCachesStandIn& dropCaches = *filled.dropCaches;
        const auto usageBefore = filled.group->usageBytes();
        ASSERT_TRUE(usageBefore);

        RunningChild child(ramsweepIn(*filled.group, dropCaches));
        ASSERT_TRUE(child.waitUntilExecuted());
        const pid_t pid = child.pid();
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(pid, signalNumber), 0);
        const auto signalledAt = std::chrono::steady_clock::now();
        const ProcessOutcome outcome = child.finish(delay + 10s);
        const auto endLatency = std::chrono::steady_clock::now() - signalledAt;

        EXPECT_FALSE(outcome.timedOut) << describe(outcome);
        EXPECT_LE(endLatency, 5s);
        // Ended by the signal; a run that finished before the signal came is no fault.
        EXPECT_TRUE((!outcome.exited && outcome.signalNumber == signalNumber) ||
                    (outcome.exited && outcome.exitCode == 0))
            << describe(outcome);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.standardError, "");
        struct stat procEntry {};
        EXPECT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &procEntry), 0) << "the process is still there";
        EXPECT_TRUE(filled.group->processes().empty()) << "a thread of ramsweep outlived it";
        const SettledUsage after = waitForUsageAtMost(*filled.group, *usageBefore + 8 * kMiB, kDeferredTeardownBound);
        ASSERT_TRUE(after.usageBytes);
        EXPECT_LE(*after.usageBytes, *usageBefore + 8 * kMiB)
            << "usage before " << *usageBefore << ", still charged " << after.waited.count()
            << " ms after the reaping: something of ramsweep's outlived it";
        const auto oomKills = filled.group->oomKillCount();
        EXPECT_EQ(oomKills, 0u);
        reportCampaignRun(
            std::string(signalNumber == SIGTERM ? "SIGTERM" : "SIGINT") + "-mid-purge@" + limitName(limitBytes),
            outcome, oomKills.value_or(0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Campaign, SignalledMidPurge, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint"); });

}  // namespace
}  // namespace e2e
