// The watch: the layout discovered once, the counters read through open
// files after. It reads what a whole reading reads, follows the counters as
// they move without looking at the layout again, and notices a limit that
// changes under it.
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "memory/memory_state.h"
#include "memory/memory_watch.h"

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
        files.insert(files.end(),
                     {{"proc/self/cgroup", "0::/outer/inner\n"},
                      {"proc/self/mountinfo", "40 22 0:50 / /x rw - tmpfs  rw\n32 22 0:28 / /cg rw - cgroup2 cgroup2 rw\n"},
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
        files.insert(files.end(),
                     {{"proc/self/cgroup", "4:memory:/outer/inner\n0::/\n"},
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
        {"v1: the usage grows", false, {{"cg/outer/inner/memory.usage_in_bytes", "536870912\n"}},
         "cg/outer/inner", 1073741824, 536870912},
        {"v2: cache comes and goes", true,
         {{"cg/outer/inner/memory.current", "805306368\n"}, {"cg/outer/inner/memory.stat", statV2(536870912)}},
         "cg/outer/inner", 1073741824, 805306368},
        {"v2: the host's meminfo moves", true,
         {{"proc/meminfo", replaceLine(fixtureText("meminfo.swap"), "MemAvailable:", "MemAvailable:    5000000 kB")}},
         "cg/outer/inner", 1073741824, 268435456},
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
        {"v1: the group's limit lowered", false, {{"cg/outer/inner/memory.limit_in_bytes", "536870912\n"}},
         "cg/outer/inner", 536870912, 268435456},
        {"v2: memory.high set below memory.max", true, {{"cg/outer/inner/memory.high", "402653184\n"}},
         "cg/outer/inner", 402653184, 268435456},
        {"v2: the parent's limit lowered below the group's", true, {{"cg/outer/memory.max", "671088640\n"}},
         "cg/outer", 671088640, 268435456},
        {"v1: the group's limit taken off: the parent's binds", false,
         {{"cg/outer/inner/memory.limit_in_bytes", "9223372036854771712\n"}}, "cg/outer", 2147483648, 268435456},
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

}  // namespace
