// The watch: the layout discovered once, the counters read through open
// files after. It reads what a whole reading reads, follows the counters as
// they move without looking at the layout again, and follows a world that
// changes under it: a limit changed, the process moved to another group, a
// limit above the groups in sight reclaiming.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cgroup_child.h"
#include "fixture_files.h"
#include "memory/memory_state.h"
#include "memory/cgroup_discovery.h"
#include "memory/state_reading.h"
#include "memory/memory_watch.h"
#include "skip.h"

namespace {

using namespace linux_test;
using platform::memory::MemoryReading;
using platform::memory::MemoryRoots;
using platform::memory::MemoryWatch;
using Files = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint64_t kPageBytes = 4096;

std::string statV1(std::uint64_t inactiveFile) {
    return "total_active_anon 0\ntotal_inactive_anon 0\ntotal_active_file 0\ntotal_inactive_file " +
           std::to_string(inactiveFile) + "\ntotal_unevictable 0\ntotal_dirty 0\ntotal_writeback 0\n";
}
std::string statV2(std::uint64_t inactiveFile) {
    return "active_anon 0\ninactive_anon 0\nactive_file 0\ninactive_file " + std::to_string(inactiveFile) +
           "\nunevictable 0\nfile_dirty 0\nfile_writeback 0\n";
}

// v1: /outer (limit 2 GiB) / inner (limit 1 GiB, 256 MiB used); v2 the same
// with memory.max. A tmpfs line with an empty source sits in the mount table.
Files layout(bool v2) {
    Files files = {{"proc/meminfo", fixtureText("meminfo.swap")},
                   {"proc/zoneinfo", "Node 0, zone   Normal\n        low      12000\n"},
                   {"proc/self/status", "Name:\tramsweep\nRssAnon:\t    1024 kB\n"}};
    if (v2) {
        files.insert(files.end(), {{"proc/self/cgroup", "0::/outer/inner\n"},
                                   {"proc/self/mountinfo",
                                    "40 22 0:50 / /x rw - tmpfs  rw\n32 22 0:28 / /cg rw - cgroup2 cgroup2 rw\n"},
                                   {"cg/cgroup.procs", ""},
                                   {"cg/cgroup.controllers", "memory\n"},
                                   {"cg/outer/cgroup.procs", ""},
                                   {"cg/outer/memory.max", "2147483648\n"},
                                   {"cg/outer/memory.high", "max\n"},
                                   {"cg/outer/memory.current", "268435456\n"},
                                   {"cg/outer/memory.stat", statV2(0)},
                                   {"cg/outer/inner/cgroup.procs", ""},
                                   {"cg/outer/inner/memory.max", "1073741824\n"},
                                   {"cg/outer/inner/memory.high", "max\n"},
                                   {"cg/outer/inner/memory.current", "268435456\n"},
                                   {"cg/outer/inner/memory.stat", statV2(0)}});
    } else {
        files.insert(files.end(), {{"proc/self/cgroup", "4:memory:/outer/inner\n0::/\n"},
                                   {"proc/self/mountinfo",
                                    "40 22 0:50 / /x rw - tmpfs  rw\n33 22 0:29 / /cg rw - cgroup cgroup rw,memory\n"},
                                   {"cg/cgroup.procs", ""},
                                   {"cg/memory.limit_in_bytes", "9223372036854771712\n"},
                                   {"cg/outer/cgroup.procs", ""},
                                   {"cg/outer/memory.limit_in_bytes", "2147483648\n"},
                                   {"cg/outer/memory.usage_in_bytes", "268435456\n"},
                                   {"cg/outer/memory.stat", statV1(0)},
                                   {"cg/outer/inner/cgroup.procs", ""},
                                   {"cg/outer/inner/memory.limit_in_bytes", "1073741824\n"},
                                   {"cg/outer/inner/memory.usage_in_bytes", "268435456\n"},
                                   {"cg/outer/inner/memory.stat", statV1(0)}});
    }
    return files;
}

void expectSameReading(const MemoryReading& watched, const MemoryReading& whole) {
    ASSERT_EQ(watched.error, whole.error);
    EXPECT_EQ(watched.state.host.availableBytes, whole.state.host.availableBytes);
    EXPECT_EQ(watched.state.host.freeBytes, whole.state.host.freeBytes);
    EXPECT_EQ(watched.state.lowWatermarkBytes, whole.state.lowWatermarkBytes);
    EXPECT_EQ(watched.state.hostCountsApply, whole.state.hostCountsApply);
    ASSERT_EQ(watched.state.cgroup.has_value(), whole.state.cgroup.has_value());
    if (whole.state.cgroup) {
        EXPECT_EQ(watched.state.cgroup->path, whole.state.cgroup->path);
        EXPECT_EQ(watched.state.cgroup->limitBytes, whole.state.cgroup->limitBytes);
        EXPECT_EQ(watched.state.cgroup->limitSource, whole.state.cgroup->limitSource);
        EXPECT_EQ(watched.state.cgroup->usageBytes, whole.state.cgroup->usageBytes);
        EXPECT_EQ(watched.state.cgroup->stat.inactiveFileBytes, whole.state.cgroup->stat.inactiveFileBytes);
    }
    EXPECT_EQ(platform::memory::safeArenaBytes(watched.state), platform::memory::safeArenaBytes(whole.state));
}

struct Change {
    const char* why;
    bool v2;
    Files writes;  // rewritten in place, as the kernel's files change: the open files see them
    std::string limitingPath;
    std::uint64_t limitBytes;
    std::uint64_t usageBytes;
};

// Every change is read by the watch as a whole reading reads it, with the
// mount table made unreadable first: only a change of limit may look at the
// layout again, and then the layout it finds is the one it must fail on.
TEST(MemoryWatch, ReadsWhatAWholeReadingReadsAsTheCountersMove) {
    const Change changes[] = {
        {"v1: the usage grows",
         false,
         {{"cg/outer/inner/memory.usage_in_bytes", "536870912\n"}},
         "cg/outer/inner",
         1073741824,
         536870912},
        {"v2: cache comes and goes",
         true,
         {{"cg/outer/inner/memory.current", "805306368\n"}, {"cg/outer/inner/memory.stat", statV2(536870912)}},
         "cg/outer/inner",
         1073741824,
         805306368},
        {"v2: the host's meminfo moves",
         true,
         {{"proc/meminfo", replaceLine(fixtureText("meminfo.swap"), "MemAvailable:", "MemAvailable:    5000000 kB")}},
         "cg/outer/inner",
         1073741824,
         268435456},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        for (const auto& [path, text] : layout(c.v2)) {
            tree.write(path, text);
        }
        const MemoryRoots roots{tree.root(), tree.root()};
        const auto opening = MemoryWatch::open(roots, kPageBytes);
        ASSERT_EQ(opening.error, 0);
        expectSameReading(opening.watch->read(), platform::memory::readMemoryState(roots, kPageBytes));
        EXPECT_EQ(opening.watch->processAnonBytes(), 1024 * kKiB);

        for (const auto& [path, text] : c.writes) {
            tree.write(path, text);
        }
        const MemoryReading whole = platform::memory::readMemoryState(roots, kPageBytes);
        tree.write("proc/self/mountinfo", "junk\n");
        const MemoryReading watched = opening.watch->read();
        expectSameReading(watched, whole);
        ASSERT_TRUE(watched.state.cgroup.has_value());
        EXPECT_EQ(watched.state.cgroup->path, tree.root() + "/" + c.limitingPath);
        EXPECT_EQ(watched.state.cgroup->usageBytes, c.usageBytes);
    }
}

// A limit lowered, memory.high set, or a limit set higher up that now binds
// first: the next reading has it.
TEST(MemoryWatch, NoticesALimitThatChanges) {
    const Change changes[] = {
        {"v1: the group's limit lowered",
         false,
         {{"cg/outer/inner/memory.limit_in_bytes", "536870912\n"}},
         "cg/outer/inner",
         536870912,
         268435456},
        {"v2: memory.high set below memory.max",
         true,
         {{"cg/outer/inner/memory.high", "402653184\n"}},
         "cg/outer/inner",
         402653184,
         268435456},
        {"v2: the parent's limit lowered below the group's",
         true,
         {{"cg/outer/memory.max", "671088640\n"}},
         "cg/outer",
         671088640,
         268435456},
        {"v1: the group's limit taken off: the parent's binds",
         false,
         {{"cg/outer/inner/memory.limit_in_bytes", "9223372036854771712\n"}},
         "cg/outer",
         2147483648,
         268435456},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        for (const auto& [path, text] : layout(c.v2)) {
            tree.write(path, text);
        }
        const MemoryRoots roots{tree.root(), tree.root()};
        // Limits looked at in every reading: the period is the clock's business, not this test's.
        const auto opening = MemoryWatch::open(roots, kPageBytes, std::chrono::microseconds(0));
        ASSERT_EQ(opening.error, 0);
        ASSERT_EQ(opening.watch->read().state.cgroup->limitBytes, 1073741824u);
        for (const auto& [path, text] : c.writes) {
            tree.write(path, text);
        }
        const MemoryReading watched = opening.watch->read();
        expectSameReading(watched, platform::memory::readMemoryState(roots, kPageBytes));
        ASSERT_TRUE(watched.state.cgroup.has_value());
        EXPECT_EQ(watched.state.cgroup->path, tree.root() + "/" + c.limitingPath);
        EXPECT_EQ(watched.state.cgroup->limitBytes, c.limitBytes);

        // And the layout it finds then is read as strictly as ever.
        tree.write("proc/self/mountinfo", "junk\n");
        tree.write(c.writes.front().first, "1\n");
        EXPECT_NE(opening.watch->read().error, 0);
    }
}

// On this machine: the watch and a whole reading name the same group and
// limit, and their counters agree up to what moved between the two.
TEST(MemoryWatch, ReadsWhatAWholeReadingReadsOnThisKernel) {
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    const auto opening = MemoryWatch::open(MemoryRoots{}, static_cast<std::uint64_t>(pageBytes));
    ASSERT_EQ(opening.error, 0);
    const MemoryReading watched = opening.watch->read();
    const MemoryReading whole = platform::memory::readMemoryState(MemoryRoots{}, static_cast<std::uint64_t>(pageBytes));
    ASSERT_EQ(watched.error, 0);
    ASSERT_EQ(whole.error, 0);
    EXPECT_EQ(watched.state.host.totalBytes, whole.state.host.totalBytes);
    EXPECT_EQ(watched.state.lowWatermarkBytes, whole.state.lowWatermarkBytes);
    EXPECT_EQ(watched.state.hostCountsApply, whole.state.hostCountsApply);
    ASSERT_EQ(watched.state.cgroup.has_value(), whole.state.cgroup.has_value());
    if (whole.state.cgroup) {
        EXPECT_EQ(watched.state.cgroup->path, whole.state.cgroup->path);
        EXPECT_EQ(watched.state.cgroup->limitBytes, whole.state.cgroup->limitBytes);
        const auto apart = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
        EXPECT_LT(apart(watched.state.cgroup->usageBytes, whole.state.cgroup->usageBytes), 64 * kMiB);
    }
    EXPECT_LT(std::max(watched.state.host.availableBytes, whole.state.host.availableBytes) -
                  std::min(watched.state.host.availableBytes, whole.state.host.availableBytes),
              256 * kMiB);
    EXPECT_TRUE(opening.watch->processAnonBytes().has_value());
}

// Rewrites a file of the same length in place, in one write, as the kernel
// rewrites a limit file: a reading on another thread never finds it empty.
void rewriteInPlace(const FixtureTree& tree, const std::string& path, const std::string& text) {
    const int fd = ::open((tree.root() + "/" + path).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// A limit lowered, then raised, mid-run: the reading that looks at the limits
// reads the layout again, and so does every reading after it, not only the
// one that looked. (The readings 0 and 2 ms after the look used the layout
// from before the change: 794 MB of room in a group now limited to 300 MB.)
TEST(MemoryWatch, EveryReadingAfterALimitChangesUsesTheNewLayout) {
    constexpr auto kPeriod = std::chrono::milliseconds(200);
    for (const bool v2 : {false, true}) {
        SCOPED_TRACE(v2 ? "v2" : "v1");
        FixtureTree tree;
        for (const auto& [path, text] : layout(v2)) {
            tree.write(path, text);
        }
        const MemoryRoots roots{tree.root(), tree.root()};
        const std::string limitFile = v2 ? "cg/outer/inner/memory.max" : "cg/outer/inner/memory.limit_in_bytes";
        const std::string usageFile = v2 ? "cg/outer/inner/memory.current" : "cg/outer/inner/memory.usage_in_bytes";
        const auto opening = MemoryWatch::open(roots, kPageBytes, kPeriod);
        ASSERT_EQ(opening.error, 0);
        ASSERT_EQ(opening.watch->read().state.cgroup->limitBytes, 1073741824u);

        struct Step {
            const char* why;
            std::string limit;
            std::uint64_t limitBytes;
        };
        for (const Step& step : {Step{"lowered to 300 MB", "300000000\n", 300000000},
                                 Step{"raised to 800 MB", "800000000\n", 800000000}}) {
            SCOPED_TRACE(step.why);
            tree.write(limitFile, step.limit);
            std::this_thread::sleep_for(kPeriod + std::chrono::milliseconds(20));
            const MemoryReading looking = opening.watch->read();
            ASSERT_EQ(looking.error, 0);
            EXPECT_EQ(looking.state.cgroup->limitBytes, step.limitBytes);
            // Within the period: no reading looks at the limits again.
            for (int i = 0; i < 3; ++i) {
                const MemoryReading after = opening.watch->read();
                expectSameReading(after, platform::memory::readMemoryState(roots, kPageBytes));
                EXPECT_EQ(after.state.cgroup->limitBytes, step.limitBytes) << "reading " << i << " after the look";
            }
            // And the new layout's files are the ones read.
            tree.write(usageFile, "293601280\n");
            EXPECT_EQ(opening.watch->read().state.cgroup->usageBytes, 293601280u);
            tree.write(usageFile, "268435456\n");
        }
    }
}

// Several threads reading while the limit is lowered: the layout is swapped
// under them, and a thread that has once read the new limit never reads the
// old one again.
TEST(MemoryWatch, ThreadsReadingAtOnceAllFollowTheNewLayout) {
    FixtureTree tree;
    for (const auto& [path, text] : layout(true)) {
        tree.write(path, text);
    }
    const MemoryRoots roots{tree.root(), tree.root()};
    const auto opening = MemoryWatch::open(roots, kPageBytes, std::chrono::milliseconds(1));
    ASSERT_EQ(opening.error, 0);
    // Each reader goes on for a while after it first sees the new layout, then
    // ends by itself: how soon a thread gets a processor is the scheduler's
    // business (4 readers on 2 CPUs may wait 100 ms and more for one), so only
    // a deadline far beyond that stops a reader that never sees it.
    constexpr int kReadingsAfterNew = 200;
    std::atomic<bool> changed{false};
    std::atomic<bool> stop{false};
    std::atomic<int> oldAfterNew{0};
    std::atomic<int> sawNew{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            bool seenNew = false;
            int readingsAfterNew = 0;
            while (!stop.load() && readingsAfterNew < kReadingsAfterNew) {
                const bool afterChange = changed.load();
                const MemoryReading reading = opening.watch->read();
                if (reading.error != 0 || !reading.state.cgroup) {
                    continue;
                }
                const bool isNew = reading.state.cgroup->limitBytes == 536870912u;
                if (seenNew && !isNew) {
                    ++oldAfterNew;
                }
                seenNew = seenNew || isNew;
                readingsAfterNew += seenNew && afterChange ? 1 : 0;
            }
            sawNew += seenNew ? 1 : 0;
            ++finished;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rewriteInPlace(tree, "cg/outer/inner/memory.max", "0536870912\n");
    changed = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished.load() < 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(sawNew.load(), 4);
    EXPECT_EQ(oldAfterNew.load(), 0);
}

// A process moved to another group mid-run (a rule daemon, an admin, a
// runtime moving it after exec): the reading follows it to the new group's
// files and limit, with the new group's siblings and ancestors.
TEST(MemoryWatch, FollowsTheProcessIntoAnotherGroup) {
    FixtureTree tree;
    for (const auto& [path, text] : layout(true)) {
        tree.write(path, text);
    }
    for (const auto& [path, text] : Files{{"cg/outer/small/cgroup.procs", ""},
                                          {"cg/outer/small/memory.max", "268435456\n"},
                                          {"cg/outer/small/memory.high", "max\n"},
                                          {"cg/outer/small/memory.current", "209715200\n"},
                                          {"cg/outer/small/memory.stat", statV2(0)}}) {
        tree.write(path, text);
    }
    const MemoryRoots roots{tree.root(), tree.root()};
    const auto opening = MemoryWatch::open(roots, kPageBytes, std::chrono::microseconds(0));
    ASSERT_EQ(opening.error, 0);
    ASSERT_EQ(opening.watch->read().state.cgroup->path, tree.root() + "/cg/outer/inner");
    tree.write("proc/self/cgroup", "0::/outer/small\n");
    const MemoryReading moved = opening.watch->read();
    ASSERT_EQ(moved.error, 0);
    expectSameReading(moved, platform::memory::readMemoryState(roots, kPageBytes));
    EXPECT_EQ(moved.state.cgroup->path, tree.root() + "/cg/outer/small");
    EXPECT_EQ(moved.state.cgroup->limitBytes, 268435456u);
    EXPECT_EQ(moved.state.cgroup->usageBytes, 209715200u);
}

// The same on this kernel: a child moved from a 512 MiB group into a 256 MiB
// one reads the new group within a look period.
TEST(MemoryWatch, FollowsTheProcessIntoAnotherGroupOnThisKernel) {
    MEMORY_CGROUP_OR_SKIP(roomy, 512 * kMiB);
    MEMORY_CGROUP_OR_SKIP(small, 256 * kMiB);
    const long pageBytes = ::sysconf(_SC_PAGESIZE);
    const auto outcome = test_support::runInCgroup(*roomy, [&]() -> std::string {
        const auto opening = MemoryWatch::open(MemoryRoots{}, static_cast<std::uint64_t>(pageBytes));
        if (opening.error != 0) {
            return "no watch: " + std::to_string(opening.error);
        }
        const MemoryReading before = opening.watch->read();
        if (before.error != 0 || !before.state.cgroup || before.state.cgroup->path != roomy->path()) {
            return "before the move: not the 512 MiB group";
        }
        if (!small->addProcess(::getpid())) {
            return "cannot move into " + small->path();
        }
        std::this_thread::sleep_for(MemoryWatch::kLimitLookPeriod + std::chrono::milliseconds(1));
        for (int i = 0; i < 3; ++i) {
            const MemoryReading after = opening.watch->read();
            if (after.error != 0 || !after.state.cgroup || after.state.cgroup->path != small->path() ||
                after.state.cgroup->limitBytes != 256 * kMiB) {
                return "reading " + std::to_string(i) +
                       " after the move: " + (after.state.cgroup ? after.state.cgroup->path : std::string("no group")) +
                       ", error " + std::to_string(after.error);
            }
        }
        return "";
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// v1 shows a limit above the mount in memory.stat alone: a change of it is
// seen at the next reading, whatever the look period.
TEST(MemoryWatch, FollowsTheLimitAboveTheMountOnV1) {
    FixtureTree tree;
    const auto statUnder = [](std::uint64_t limitBytes) {
        return statV1(0) + "hierarchical_memory_limit " + std::to_string(limitBytes) + "\n";
    };
    for (const auto& [path, text] : Files{{"proc/meminfo", fixtureText("meminfo.swap")},
                                          {"proc/zoneinfo", "Node 0, zone   Normal\n        low      12000\n"},
                                          {"proc/self/ns/cgroup", ""},
                                          {"proc/self/cgroup", "4:memory:/\n0::/\n"},
                                          {"proc/self/mountinfo", "33 22 0:29 / /cg rw - cgroup cgroup rw,memory\n"},
                                          {"cg/cgroup.procs", ""},
                                          {"cg/memory.limit_in_bytes", "9223372036854771712\n"},
                                          {"cg/memory.usage_in_bytes", "268435456\n"},
                                          {"cg/memory.stat", statUnder(1073741824)}}) {
        tree.write(path, text);
    }
    const MemoryRoots roots{tree.root(), tree.root()};
    const auto opening = MemoryWatch::open(roots, kPageBytes, std::chrono::hours(1));
    ASSERT_EQ(opening.error, 0);
    ASSERT_EQ(opening.watch->read().state.cgroup->limitBytes, 1073741824u);
    tree.write("cg/memory.stat", statUnder(536870912));
    const MemoryReading lowered = opening.watch->read();
    ASSERT_EQ(lowered.error, 0);
    EXPECT_EQ(lowered.state.cgroup->limitBytes, 536870912u);
    EXPECT_EQ(opening.watch->read().state.cgroup->limitBytes, 536870912u);
}

// The limit above the mount changes in every layout, whichever limit the run
// chose: a hidden parent lowered below a limit in sight, or below nothing in
// sight, is seen at the next look at the limits.
TEST(MemoryWatch, FollowsTheLimitAboveTheMountOnV1WhicheverLimitWasChosen) {
    const auto statUnder = [](std::uint64_t limitBytes) {
        return statV1(0) + "hierarchical_memory_limit " + std::to_string(limitBytes) + "\n";
    };
    constexpr std::uint64_t kNoLimit = 9223372036854771712u;
    struct Case {
        const char* why;
        std::uint64_t limitInSightBytes;  // kNoLimit: none
        std::uint64_t hierarchicalBefore;
    };
    const Case cases[] = {
        {"under a 2 GiB limit in sight", 2 * kGiB, 2 * kGiB},
        {"with no limit in sight", kNoLimit, kNoLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        for (const auto& [path, text] :
             Files{{"proc/meminfo", fixtureText("meminfo.swap")},
                   {"proc/zoneinfo", "Node 0, zone   Normal\n        low      12000\n"},
                   {"proc/self/ns/cgroup", ""},
                   {"proc/self/cgroup", "4:memory:/\n0::/\n"},
                   {"proc/self/mountinfo", "33 22 0:29 / /cg rw - cgroup cgroup rw,memory\n"},
                   {"cg/cgroup.procs", ""},
                   {"cg/memory.limit_in_bytes", std::to_string(c.limitInSightBytes) + "\n"},
                   {"cg/memory.usage_in_bytes", "268435456\n"},
                   {"cg/memory.stat", statUnder(c.hierarchicalBefore)}}) {
            tree.write(path, text);
        }
        const MemoryRoots roots{tree.root(), tree.root()};
        const auto opening = MemoryWatch::open(roots, kPageBytes, std::chrono::microseconds(0));
        ASSERT_EQ(opening.error, 0);
        const MemoryReading before = opening.watch->read();
        ASSERT_EQ(before.error, 0);
        ASSERT_EQ(before.state.cgroup.has_value(), c.limitInSightBytes != kNoLimit);
        tree.write("cg/memory.stat", statUnder(512 * kMiB));
        const MemoryReading lowered = opening.watch->read();
        ASSERT_EQ(lowered.error, 0);
        ASSERT_TRUE(lowered.state.cgroup.has_value()) << "the lowered limit above is not seen";
        EXPECT_EQ(lowered.state.cgroup->limitBytes, 512 * kMiB);
        EXPECT_EQ(lowered.state.cgroup->limitSource, platform::memory::CgroupLimitSource::hierarchicalLimit);
    }
}

// v1 below hidden groups: a parent up there may bind (its own limit, or one
// its other groups have nearly used), and its room is unknown. The sign the
// run can see is its group's cache falling while the host has room and every
// limit in sight is far: from the first such look on, no room at all.
TEST(MemoryWatch, LeavesNoRoomOnceItsCacheFallsBelowAHiddenV1Parent) {
    const auto statWith = [](std::uint64_t cacheBytes, std::optional<std::uint64_t> hierarchicalBytes) {
        return statV1(cacheBytes) + "hierarchical_memory_limit " +
               std::to_string(hierarchicalBytes.value_or(9223372036854771712u)) + "\n";
    };
    constexpr std::uint64_t kNoLimit = 9223372036854771712u;
    const std::string roomyHost = fixtureText("meminfo.swap");
    const std::string shortHost = replaceLine(roomyHost, "MemFree:", "MemFree:           60000 kB");
    struct Case {
        const char* why;
        std::string meminfo;
        std::uint64_t limitInSightBytes;  // kNoLimit: none
        std::uint64_t usageBytes;
        std::optional<std::uint64_t> hierarchicalBytes;
        std::vector<std::uint64_t> cacheBytes;  // the group's, one per reading, each reading looking
        bool expectedSign;
    };
    const Case cases[] = {
        {"a hidden 1 GiB parent, the cache standing", roomyHost, kNoLimit, 512 * kMiB, kGiB,
         {400 * kMiB, 400 * kMiB, 401 * kMiB}, false},
        {"a hidden 1 GiB parent, the cache falling", roomyHost, kNoLimit, 512 * kMiB, kGiB,
         {400 * kMiB, 400 * kMiB, 392 * kMiB}, true},
        {"a limit in sight far above, which a hidden parent may undercut", roomyHost, 8 * kGiB, 512 * kMiB, 8 * kGiB,
         {400 * kMiB, 400 * kMiB, 392 * kMiB}, true},
        {"the host's own reclaim", shortHost, kNoLimit, 512 * kMiB, kGiB, {400 * kMiB, 300 * kMiB, 200 * kMiB},
         false},
        // 60 MiB of room under 2 GiB: within four margins (20 MiB each).
        {"the limit in sight's own reclaim, its usage near it", roomyHost, 2 * kGiB, 2 * kGiB - 60 * kMiB, 2 * kGiB,
         {400 * kMiB, 300 * kMiB, 200 * kMiB}, false},
        {"no limit anywhere up: nothing hidden binds", roomyHost, kNoLimit, 512 * kMiB, std::nullopt,
         {400 * kMiB, 300 * kMiB, 200 * kMiB}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        for (const auto& [path, text] :
             Files{{"proc/meminfo", c.meminfo},
                   {"proc/zoneinfo", "Node 0, zone   Normal\n        low      12000\n"},
                   {"proc/self/ns/cgroup", ""},
                   {"proc/self/cgroup", "4:memory:/\n0::/\n"},
                   {"proc/self/mountinfo", "33 22 0:29 / /cg rw - cgroup cgroup rw,memory\n"},
                   {"cg/cgroup.procs", ""},
                   {"cg/memory.limit_in_bytes", std::to_string(c.limitInSightBytes) + "\n"},
                   {"cg/memory.usage_in_bytes", std::to_string(c.usageBytes) + "\n"},
                   {"cg/memory.stat", statWith(c.cacheBytes.front(), c.hierarchicalBytes)}}) {
            tree.write(path, text);
        }
        const MemoryRoots roots{tree.root(), tree.root()};
        const auto opening = MemoryWatch::open(roots, kPageBytes, std::chrono::microseconds(0));
        ASSERT_EQ(opening.error, 0);
        MemoryReading reading;
        for (const std::uint64_t cache : c.cacheBytes) {
            tree.write("cg/memory.stat", statWith(cache, c.hierarchicalBytes));
            reading = opening.watch->read();
            ASSERT_EQ(reading.error, 0);
        }
        EXPECT_EQ(reading.state.reclaimAboveSeen, c.expectedSign);
        EXPECT_EQ(platform::memory::safeArenaBytes(reading.state) == 0, c.expectedSign);
        // The plan says the room is unknown wherever the watch looks for this sign.
        const auto discovery = platform::memory::discoverMemoryCgroup(tree.root(), tree.root());
        EXPECT_EQ(platform::memory::whyTheRoomIsUnknown(discovery).empty(), !c.hierarchicalBytes.has_value());
    }
}

// A v2 group below groups it cannot see: what is in sight is only an upper
// bound, whether a limit is in sight or not (a container's memory.max of 8 GiB
// below a hidden 1 GiB slice), and stall in the top group while the host has
// room and the group in sight is far from its own limit is a limit above
// reclaiming. From the first such look on, every reading leaves no room, so
// the guard gives back and the arena refuses blocks. Stall while the host
// itself is short is the host's; stall near the limit in sight is that
// limit's own.
TEST(MemoryWatch, LeavesNoRoomOnceALimitAboveReclaims) {
    const auto pressure = [](std::uint64_t someMicroseconds) {
        return "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + std::to_string(someMicroseconds) +
               "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n";
    };
    struct Case {
        const char* why;
        std::string meminfo;
        std::vector<std::uint64_t> stallTotals;  // one per reading, each reading looking
        bool expectedSign;
        std::string memoryMax = "max\n";  // the top group's, in sight
        std::string memoryCurrent = "1073741824\n";
    };
    const std::string roomyHost = fixtureText("meminfo.swap");
    const std::string shortHost = replaceLine(roomyHost, "MemFree:", "MemFree:           60000 kB");
    const std::string eightGiB = std::to_string(8 * kGiB) + "\n";
    const Case cases[] = {
        {"no stall", roomyHost, {1000, 1000, 1000}, false},
        {"a short stall (a huge page compacted)", roomyHost, {1000, 1400, 1900}, false},
        {"a millisecond of stall between two looks", roomyHost, {1000, 1200, 2200}, true},
        {"the stall of the host's own reclaim", shortHost, {1000, 9000, 20000}, false},
        {"a limit in sight far above the usage, and a millisecond of stall", roomyHost, {1000, 1200, 2200}, true,
         eightGiB},
        {"a limit in sight far above the usage, no stall", roomyHost, {1000, 1000, 1000}, false, eightGiB},
        // 200 MiB of room: within four margins (82 MiB each) of the limit in sight.
        {"the stall of the limit in sight, its usage near it", roomyHost, {1000, 9000, 20000}, false, eightGiB,
         std::to_string(8 * kGiB - 200 * kMiB) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        for (const auto& [path, text] : Files{{"proc/meminfo", c.meminfo},
                                              {"proc/zoneinfo", "Node 0, zone   Normal\n        low      12000\n"},
                                              {"proc/self/ns/cgroup", ""},
                                              {"proc/self/cgroup", "0::/\n"},
                                              {"proc/self/mountinfo", "32 22 0:28 / /cg rw - cgroup2 cgroup2 rw\n"},
                                              {"cg/cgroup.procs", ""},
                                              {"cg/cgroup.controllers", "memory\n"},
                                              {"cg/memory.max", c.memoryMax},
                                              {"cg/memory.high", "max\n"},
                                              {"cg/memory.current", c.memoryCurrent},
                                              {"cg/memory.stat", statV2(0)},
                                              {"cg/memory.pressure", pressure(c.stallTotals.front())}}) {
            tree.write(path, text);
        }
        const MemoryRoots roots{tree.root(), tree.root()};
        const auto opening = MemoryWatch::open(roots, kPageBytes, std::chrono::microseconds(0));
        ASSERT_EQ(opening.error, 0);
        MemoryReading reading;
        for (const std::uint64_t total : c.stallTotals) {
            tree.write("cg/memory.pressure", pressure(total));
            reading = opening.watch->read();
            ASSERT_EQ(reading.error, 0);
            ASSERT_EQ(reading.state.cgroup.has_value(), c.memoryMax != "max\n")
                << "the host's counts, as the upper bound, where nothing in sight limits";
        }
        EXPECT_EQ(reading.state.reclaimAboveSeen, c.expectedSign);
        EXPECT_EQ(platform::memory::bytesBeforeHalfMargin(reading.state) == 0, c.expectedSign);
        EXPECT_EQ(platform::memory::safeArenaBytes(reading.state) == 0, c.expectedSign);
        // Once seen, for good: the stall standing still does not bring the room back.
        tree.write("cg/memory.pressure", pressure(c.stallTotals.back()));
        EXPECT_EQ(opening.watch->read().state.reclaimAboveSeen, c.expectedSign);
    }
}

}  // namespace
