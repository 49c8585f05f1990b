// The whole counting, from the files to the page counts that host_statistics
// reports, over trees of /proc and cgroup files: which memory limits the
// process, the exact byte arithmetic, the clamp to the arena's budget, and
// the error codes.
//
// Every tree has the same host: meminfo.swap (16 GiB, swap) and one zone whose
// low watermark is 12000 pages. Its numbers, in KiB: MemFree 1203448,
// MemAvailable 9876540, Inactive(file) 5678904, Dirty 45676, Writeback 1236,
// Inactive(anon) 1456780, SwapFree 7340028, Active(anon) 2345672,
// Active(file) 3567892; wired lines 34568 + 187652 + 23456 + 56784.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_files.h"
#include "memory/host_memory.h"
#include "memory/memory_state.h"
#include "memory/state_reading.h"

namespace {

using namespace linux_test;
using platform::mach_msg_type_number_t;
using platform::vm_statistics_data_t;
using platform::memory::MemoryRoots;

constexpr std::uint64_t kPageBytes = 4096;
// The counts of a plain build, whatever this test binary was built with.
constexpr std::uint64_t kPlain = platform::memory::kPlainTouchCostEighths;
using Files = std::vector<std::pair<std::string, std::string>>;

const std::string kUnlimitedV1 = "9223372036854771712\n";

// A cgroup at 1 GiB with 700 MiB used: 400 MiB inactive file of which 12 MiB
// dirty or under writeback, 50 MiB inactive anon, 150 MiB active anon, 60 MiB
// active file, 4 MiB unevictable, the other 36 MiB kernel memory.
std::string boxStatV1() {
    return "cache 0\nrss 0\ntotal_active_anon 157286400\ntotal_inactive_anon 52428800\n"
           "total_active_file 62914560\ntotal_inactive_file 419430400\ntotal_unevictable 4194304\n"
           "total_dirty 10485760\ntotal_writeback 2097152\nhierarchical_memory_limit 1073741824\n";
}
std::string boxStatV2() {
    return "anon 209715200\nfile 482344960\nactive_anon 157286400\ninactive_anon 52428800\n"
           "active_file 62914560\ninactive_file 419430400\nunevictable 4194304\n"
           "file_dirty 10485760\nfile_writeback 2097152\npgfault 12345\n";
}

Files hostFiles(const std::string& meminfo) {
    return {{"proc/meminfo", meminfo}, {"proc/zoneinfo", "Node 0, zone   Normal\n        low      12000\n"}};
}

// A mountinfo line for a cgroup mount at /cgroup/<dir> of the fixture tree.
std::string cgroupMountLine(const std::string& dir, const std::string& root, bool v2) {
    return "35 31 0:32 " + root + " /cgroup" + dir + " rw,relatime - " +
           (v2 ? "cgroup2 cgroup2 rw\n" : "cgroup cgroup rw,memory\n");
}

Files v1Files(const std::string& cgroupPath, Files groups, const std::string& mountRoot = "/") {
    Files files = hostFiles(fixtureText("meminfo.swap"));
    files.emplace_back("proc/self/cgroup", "5:cpu:/\n4:memory:" + cgroupPath + "\n0::/\n");
    files.emplace_back("proc/self/mountinfo", "31 22 0:28 / /cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n" +
                                                  cgroupMountLine("/memory", mountRoot, false));
    files.emplace_back("cgroup/memory/memory.limit_in_bytes", kUnlimitedV1);
    files.emplace_back("cgroup/memory/cgroup.procs", "");
    if (mountRoot == "/") {
        files.emplace_back("cgroup/memory" + cgroupPath + "/cgroup.procs", "");
    }
    for (auto& entry : groups) {
        files.push_back(std::move(entry));
    }
    return files;
}

Files v1Box(const std::string& dir) {
    return {{dir + "/memory.limit_in_bytes", "1073741824\n"},
            {dir + "/memory.usage_in_bytes", "734003200\n"},
            {dir + "/memory.stat", boxStatV1()}};
}

struct ExpectedCounts {
    std::uint32_t freePages;
    std::uint32_t activePages;
    std::uint32_t inactivePages;
    std::uint32_t wiredPages;
    std::uint64_t safeBytes;  // the arena's budget from the same files
};

// The host alone:
//   free     MemFree less the low watermark: 1203448/4 - 12000 pages.
//   inactive clean inactive file (5678904 - 45676 - 1236 KiB) + inactive anon
//            (1456780 KiB, all of it: SwapFree is larger) = 1407998 + 364195 pages.
//   safe     MemAvailable 10113576960 less 1% of MemTotal (166943047) bytes.
//   free + inactive is below safe less its drift (1/256): no clamp.
constexpr ExpectedCounts kHost{288862, (2345672 + 3567892) / 4, 1407998 + 364195, (34568 + 187652 + 23456 + 56784) / 4,
                               10113576960u - 166943047u};

// The 1 GiB cgroup:
//   free     limit - usage - margin (1% = 10737418) = 329001206 bytes = 80322 pages.
//   safe     339738624 headroom + 406847488 clean inactive file - margin = 735848694.
//   inactive 406847488 + 52428800 (anon, SwapFree reaches) = 459276288, more than
//            safe less its 8 MiB drift floor leaves beside free: cut to
//            735848694 - 8388608 - 329001206 = 398458880 = 97280 pages.
//   active   (150 + 60) MiB; wired 4 MiB unevictable + 36 MiB off the LRU lists.
constexpr ExpectedCounts kBox{80322, 53760, 97280, 10240, 735848694};

struct TreeCase {
    const char* why;
    Files files;
    ExpectedCounts expected;
};

class MemoryTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::sysconf(_SC_PAGESIZE) != static_cast<long>(kPageBytes)) {
            GTEST_SKIP() << "the expected counts are worked out for 4 KiB pages";
        }
    }

    static MemoryRoots rootsOf(const FixtureTree& tree) { return MemoryRoots{tree.root(), tree.root()}; }

    static void writeAll(const FixtureTree& tree, const Files& files) {
        for (const auto& [path, text] : files) {
            tree.write(path, text);
        }
        inTheInitialCgroupNamespace(tree);
    }
};

TEST_F(MemoryTreeTest, CountsTheMemoryThatLimitsTheProcess) {
    Files v2 = hostFiles(fixtureText("meminfo.swap"));
    v2.insert(v2.end(), {{"proc/self/cgroup", "0::/box\n"},
                         {"proc/self/mountinfo", cgroupMountLine("", "/", true)},
                         {"cgroup/box/cgroup.procs", ""},
                         {"cgroup/cgroup.controllers", "cpuset cpu io memory pids\n"},
                         {"cgroup/box/memory.max", "1073741824\n"},
                         {"cgroup/box/memory.current", "734003200\n"},
                         {"cgroup/box/memory.stat", boxStatV2()}});
    Files hybridV2 = hostFiles(fixtureText("meminfo.swap"));
    hybridV2.insert(hybridV2.end(), {{"proc/self/cgroup", "0::/box\n"},
                                     {"proc/self/mountinfo", cgroupMountLine("/unified", "/", true)},
                                     {"cgroup/unified/box/cgroup.procs", ""},
                                     {"cgroup/unified/cgroup.controllers", "cpu memory\n"},
                                     {"cgroup/unified/box/memory.max", "1073741824\n"},
                                     {"cgroup/unified/box/memory.current", "734003200\n"},
                                     {"cgroup/unified/box/memory.stat", boxStatV2()}});
    Files v2Unlimited = hostFiles(fixtureText("meminfo.swap"));
    v2Unlimited.insert(v2Unlimited.end(), {{"proc/self/cgroup", "0::/box\n"},
                                           {"proc/self/mountinfo", cgroupMountLine("", "/", true)},
                                           {"cgroup/box/cgroup.procs", ""},
                                           {"cgroup/cgroup.controllers", "memory\n"},
                                           {"cgroup/box/memory.max", "max\n"},
                                           {"cgroup/box/memory.current", "734003200\n"},
                                           {"cgroup/box/memory.stat", boxStatV2()}});
    // memory.high throttles every allocation above it: it is the limit when below memory.max.
    Files v2High = v2;
    for (auto& [path, text] : v2High) {
        if (path == "cgroup/box/memory.max") {
            text = "2147483648\n";
        }
    }
    v2High.emplace_back("cgroup/box/memory.high", "1073741824\n");
    Files roomyInner = v1Box("cgroup/memory/outer");
    roomyInner.insert(roomyInner.end(), {{"cgroup/memory/outer/inner/memory.limit_in_bytes", "2147483648\n"},
                                         {"cgroup/memory/outer/inner/memory.usage_in_bytes", "104857600\n"},
                                         {"cgroup/memory/outer/inner/memory.stat", boxStatV1()}});

    const TreeCase cases[] = {
        {"no memory cgroup limits: the host's counts",
         v1Files("/box", {{"cgroup/memory/box/memory.limit_in_bytes", kUnlimitedV1}}), kHost},
        {"no /proc/self/cgroup (a kernel without cgroups): the host's counts", hostFiles(fixtureText("meminfo.swap")),
         kHost},
        {"a v2 group without a limit: the host's counts", v2Unlimited, kHost},
        {"a limited v1 group", v1Files("/box", v1Box("cgroup/memory/box")), kBox},
        {"a limited v2 group", v2, kBox},
        {"a limited v2 group on a hybrid machine", hybridV2, kBox},
        {"a v2 group whose memory.high is below its memory.max", v2High, kBox},
        {"only an ancestor is limited",
         v1Files("/outer/inner",
                 [] {
                     Files f = v1Box("cgroup/memory/outer");
                     f.emplace_back("cgroup/memory/outer/inner/memory.limit_in_bytes", kUnlimitedV1);
                     return f;
                 }()),
         kBox},
        {"an ancestor's limit leaves less than the group's own", v1Files("/outer/inner", roomyInner), kBox},
        {"a container whose mount shows its own group as the root",
         v1Files("/docker/4f2a", v1Box("cgroup/memory"), "/docker/4f2a"), kBox},
    };

    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        writeAll(tree, c.files);

        vm_statistics_data_t info{};
        mach_msg_type_number_t count = platform::HOST_VM_INFO_COUNT;
        ASSERT_EQ(platform::memory::hostStatisticsFrom(rootsOf(tree), kPlain, platform::HOST_VM_INFO, &info, &count), 0);
        EXPECT_EQ(info.free_count, c.expected.freePages);
        EXPECT_EQ(info.active_count, c.expected.activePages);
        EXPECT_EQ(info.inactive_count, c.expected.inactivePages);
        EXPECT_EQ(info.wire_count, c.expected.wiredPages);
        EXPECT_EQ(count, platform::HOST_VM_INFO_COUNT);

        const auto reading = platform::memory::readMemoryState(rootsOf(tree), kPageBytes);
        ASSERT_EQ(reading.error, 0);
        const std::uint64_t safeBytes = platform::memory::safeArenaBytes(reading.state);
        EXPECT_EQ(safeBytes, c.expected.safeBytes);
        EXPECT_LE((std::uint64_t{info.free_count} + info.inactive_count) * kPageBytes, safeBytes)
            << "the largest demand must be one the arena meets";
    }
}

// A container's /proc/meminfo (lxcfs, bind-mounted over the kernel's: it shows
// the container's limit) beside the host's /proc/zoneinfo: the group's counts
// alone, without the host's reserve, whichever of its lines lxcfs scales.
TEST_F(MemoryTreeTest, CountsTheGroupAloneUnderAContainersMeminfo) {
    // The host's zones: 16 GiB managed, low watermarks of 90 MiB.
    const std::string hostZones = "Node 0, zone   Normal\n        low      23040\n        managed  4194304\n";
    const std::string lxcfs = fixtureText("meminfo.lxcfs");
    std::string headlineOnly = fixtureText("meminfo.swap");
    for (const char* line : {"MemTotal:        1048576 kB", "MemFree:          327680 kB",
                             "MemAvailable:     720896 kB", "Buffers:               0 kB",
                             "Cached:           471040 kB"}) {
        headlineOnly = replaceLine(headlineOnly, std::string(line).substr(0, std::string(line).find(':') + 1), line);
    }
    const auto withHost = [&](Files files, const std::string& meminfo) {
        for (auto& [path, text] : files) {
            text = path == "proc/meminfo" ? meminfo : path == "proc/zoneinfo" ? hostZones : text;
        }
        return files;
    };
    // 64 MiB, 40 MiB used, 8 MiB of it clean inactive file: free 64 - 40 - 8
    // (margin) = 16 MiB; safe 24 + 8 - 8 = 24 MiB, less its 8 MiB drift = 16
    // MiB, all of it free, so inactive is cut to nothing; wired the 32 MiB off
    // the LRU lists.
    const Files smallBox = {{"cgroup/memory/box/memory.limit_in_bytes", "67108864\n"},
                            {"cgroup/memory/box/memory.usage_in_bytes", "41943040\n"},
                            {"cgroup/memory/box/memory.stat",
                             "total_active_anon 0\ntotal_inactive_anon 0\ntotal_active_file 0\n"
                             "total_inactive_file 8388608\ntotal_unevictable 0\ntotal_dirty 0\ntotal_writeback 0\n"}};
    const ExpectedCounts kSmallBox{4096, 0, 0, 8192, 24 * kMiB};

    const TreeCase cases[] = {
        {"lxcfs, every line scaled: the host's reserve is not the group's",
         withHost(v1Files("/box", v1Box("cgroup/memory/box")), lxcfs), kBox},
        {"only the five headline lines scaled, the others the host's",
         withHost(v1Files("/box", v1Box("cgroup/memory/box")), headlineOnly), kBox},
        {"a limit below the host's summed low watermarks",
         withHost(v1Files("/box", smallBox), replaceLine(lxcfs, "MemTotal:", "MemTotal:          65536 kB")), kSmallBox},
        {"the kernel's own meminfo beside the same zones: the host's rule, the group binds",
         withHost(v1Files("/box", v1Box("cgroup/memory/box")), fixtureText("meminfo.swap")), kBox},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        writeAll(tree, c.files);
        vm_statistics_data_t info{};
        mach_msg_type_number_t count = platform::HOST_VM_INFO_COUNT;
        ASSERT_EQ(platform::memory::hostStatisticsFrom(rootsOf(tree), kPlain, platform::HOST_VM_INFO, &info, &count), 0);
        EXPECT_EQ(info.free_count, c.expected.freePages);
        EXPECT_EQ(info.active_count, c.expected.activePages);
        EXPECT_EQ(info.inactive_count, c.expected.inactivePages);
        EXPECT_EQ(info.wire_count, c.expected.wiredPages);
        const auto reading = platform::memory::readMemoryState(rootsOf(tree), kPageBytes);
        ASSERT_EQ(reading.error, 0);
        EXPECT_EQ(platform::memory::safeArenaBytes(reading.state), c.expected.safeBytes);
    }
}

TEST_F(MemoryTreeTest, ClampsTheCountsToWhatTheArenaWillHandOut) {
    struct Case {
        const char* why;
        std::string meminfo;
        std::uint64_t touchCostEighths;
        std::uint32_t freePages;
        std::uint32_t inactivePages;
    };
    const std::string host = fixtureText("meminfo.swap");
    // Little inactive file, so that MemAvailable is the larger measure of the
    // host's room: free above the low watermark (1155448 KiB) plus the clean
    // 753088 KiB of it stay below 2000000 KiB.
    const std::string available2G = replaceLine(replaceLine(host, "MemAvailable:", "MemAvailable:    2000000 kB"),
                                             "Inactive(file):", "Inactive(file):   800000 kB");
    // No clean inactive file at all: the room is free above the low watermark.
    const std::string allDirty = replaceLine(host, "Inactive(file):", "Inactive(file):    46912 kB");
    const Case cases[] = {
        // safe = 2048000000 - 166943047 = 1881056953, less its drift (its
        // 8 MiB floor: 1/256 is 7347878) = 1872668345; free 1183178752 stays,
        // inactive gets the rest: 689489593 bytes = 168332 pages.
        {"inactive cut to what free leaves", available2G, kPlain, 288862, 168332},
        // Blocks that cost 9/8 of their size (AddressSanitizer's shadow): the
        // 1872668345 bytes pay for 1664594084 bytes of blocks, and inactive
        // gets 481415332 of them = 117533 pages.
        {"blocks that cost more than their size", available2G, 9, 288862, 117533},
        // safe = 1024000000 - 166943047 = 857056953, less 8 MiB (its drift
        // is smaller) = 848668345 = 207194 pages, all of them free.
        {"free cut to the budget, no inactive left",
         replaceLine(replaceLine(allDirty, "MemAvailable:", "MemAvailable:    1000000 kB"), "MemFree:",
                  "MemFree:          950000 kB"),
         kPlain, 207194, 0},
        // MemAvailable below the margin, and free above the low watermark too: nothing at all.
        {"nothing safe",
         replaceLine(replaceLine(allDirty, "MemAvailable:", "MemAvailable:     100000 kB"), "MemFree:",
                  "MemFree:          150000 kB"),
         kPlain, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        writeAll(tree, hostFiles(c.meminfo));
        vm_statistics_data_t info{};
        mach_msg_type_number_t count = platform::HOST_VM_INFO_COUNT;
        ASSERT_EQ(
            platform::memory::hostStatisticsFrom(rootsOf(tree), c.touchCostEighths, platform::HOST_VM_INFO, &info, &count),
            0);
        EXPECT_EQ(info.free_count, c.freePages);
        EXPECT_EQ(info.inactive_count, c.inactivePages);
        EXPECT_EQ(info.active_count, kHost.activePages) << "only free and inactive are clamped";
    }
}

TEST_F(MemoryTreeTest, FailsWithTheCauseAndLeavesTheRecordAlone) {
    const std::string host = fixtureText("meminfo.swap");
    Files noStat = v1Files("/box", v1Box("cgroup/memory/box"));
    std::erase_if(noStat, [](const auto& entry) { return entry.first.ends_with("memory.stat"); });
    Files noZoneinfo = hostFiles(host);
    noZoneinfo.erase(noZoneinfo.begin() + 1);

    struct Case {
        const char* why;
        Files files;
        int expectedCode;
    };
    const Case cases[] = {
        {"no /proc/meminfo", {{"proc/zoneinfo", "Node 0, zone Normal\n low 1\n"}}, ENOENT},
        {"no MemAvailable", hostFiles(removeLine(host, "MemAvailable:")), EINVAL},
        {"MemAvailable above MemTotal", hostFiles(replaceLine(host, "MemAvailable:", "MemAvailable: 99999999 kB")),
         EINVAL},
        {"no /proc/zoneinfo", noZoneinfo, ENOENT},
        {"watermarks above MemTotal", {{"proc/meminfo", host}, {"proc/zoneinfo", "Node 0, zone N\n low 99999999\n"}},
         EINVAL},
        {"junk in /proc/self/cgroup", [&] {
             Files f = hostFiles(host);
             f.emplace_back("proc/self/cgroup", "junk\n");
             return f;
         }(),
         EINVAL},
        {"a container's meminfo and no group that limits: nothing to count on",
         {{"proc/meminfo", fixtureText("meminfo.lxcfs")},
          {"proc/zoneinfo", "Node 0, zone Normal\n low 23040\n managed 4194304\n"}},
         EINVAL},
        {"a group below the root that no mount shows (a chroot): the documented line's ENOENT", [&] {
             Files f = hostFiles(host);
             f.emplace_back("proc/self/cgroup", "4:memory:/box\n0::/\n");
             f.emplace_back("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
             return f;
         }(),
         ENOENT},
        {"junk in a limit", v1Files("/box", {{"cgroup/memory/box/memory.limit_in_bytes", "lots\n"}}), EINVAL},
        {"a limited group without memory.stat", noStat, ENOENT},
        {"a usage past 2^62", v1Files("/box", {{"cgroup/memory/box/memory.limit_in_bytes", "1073741824\n"},
                                               {"cgroup/memory/box/memory.usage_in_bytes", "9223372036854771712\n"},
                                               {"cgroup/memory/box/memory.stat", boxStatV1()}}),
         EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        writeAll(tree, c.files);
        vm_statistics_data_t info;
        std::memset(&info, 0xA5, sizeof info);
        const vm_statistics_data_t before = info;
        mach_msg_type_number_t count = platform::HOST_VM_INFO_COUNT;
        EXPECT_EQ(platform::memory::hostStatisticsFrom(rootsOf(tree), kPlain, platform::HOST_VM_INFO, &info, &count),
                  c.expectedCode);
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
    }
}

// Inactive anonymous pages count only as far as swap can take them: the
// host's SwapFree, and on v2 the least memory.swap.max room of the group and
// its ancestors.
TEST(SwapRoom, BoundsTheInactiveAnonymousPagesOfACgroup) {
    struct Case {
        const char* why;
        std::uint64_t swapFree;
        std::optional<std::uint64_t> swapRoom;
        std::uint64_t expectedInactive;
    };
    const Case cases[] = {
        {"no swap limit: as far as SwapFree reaches", 300, std::nullopt, 300},
        {"swap.max room below SwapFree", 300, 120, 120},
        {"no room left under swap.max", 300, 0, 0},
        {"SwapFree below the room", 50, 120, 50},
        {"all of it", 4000, 4000, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        platform::memory::MemoryState state;
        state.host.totalBytes = 16000 * kMiB;
        state.host.availableBytes = 12000 * kMiB;
        state.host.freeBytes = 100 * kMiB;
        state.host.swapFreeBytes = c.swapFree * kMiB;
        platform::memory::LimitingCgroup cgroup;
        cgroup.version = platform::memory::CgroupVersion::v2;
        cgroup.limitBytes = 4000 * kMiB;
        cgroup.usageBytes = 1000 * kMiB;
        cgroup.stat.inactiveAnonBytes = 512 * kMiB;
        cgroup.swapRoomBytes = c.swapRoom ? std::optional<std::uint64_t>(*c.swapRoom * kMiB) : std::nullopt;
        state.cgroup = cgroup;
        const auto pages = platform::memory::computePageCounts(state, kPageBytes, kPlain);
        EXPECT_EQ(pages.freePages, 100 * kMiB / kPageBytes) << "well inside the budget: nothing clamped";
        EXPECT_EQ(pages.inactivePages, c.expectedInactive * kMiB / kPageBytes);
    }
}

// A host-wide run measures the host's room as the larger of MemAvailable and
// free memory above the low watermarks plus clean inactive file. MemAvailable
// alone lies below that by the high watermarks and the low ones again: on a
// 2 GiB host with transparent huge pages (watermarks 44/55/66 MiB), the counts
// clamped to it cut 400 MiB of inactive cache to 308 MiB, which moves the
// demand rule into a lower band. Sizes in MiB; MemTotal 2000, so the margin is
// 20 MiB and the drift its 8 MiB floor.
TEST(HostRoom, CountsFreeAboveTheLowWatermarkAndCleanInactiveFile) {
    struct Case {
        const char* why;
        std::uint64_t memFree, memAvailable, inactiveFile, dirty;
        std::uint64_t expectedFree, expectedInactive, expectedHalfMarginLeft;
    };
    const Case cases[] = {
        // Room 76 + 400: safe 456, budget 448, inactive 372 (4 times free and more: all of it asked).
        {"F+I band: the cache beside 76 MiB free", 131, 408, 400, 0, 76, 372, 466},
        // Room 176 + 400: safe 556, budget 548, inactive 372 (twice free and more: half of it asked).
        {"F+I/2 band: the cache beside 176 MiB free", 231, 508, 400, 0, 176, 372, 566},
        // Much active file and slab: MemAvailable is the larger and stays the measure.
        {"MemAvailable above free and inactive", 131, 1500, 400, 0, 76, 400, 1490},
        // Dirty pages need writeback first: room 76 + 200 clean, safe 256, budget 248.
        {"dirty inactive pages are not counted", 131, 200, 400, 200, 76, 172, 266},
        // Free below the low watermark and no clean cache: no room.
        {"nothing above the low watermark", 50, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        platform::memory::MemoryState state;
        state.host.totalBytes = 2000 * kMiB;
        state.host.freeBytes = c.memFree * kMiB;
        state.host.availableBytes = c.memAvailable * kMiB;
        state.host.inactiveFileBytes = c.inactiveFile * kMiB;
        state.host.dirtyBytes = c.dirty * kMiB;
        state.lowWatermarkBytes = 55 * kMiB;
        const auto pages = platform::memory::computePageCounts(state, kPageBytes, kPlain);
        EXPECT_EQ(pages.freePages, c.expectedFree * kMiB / kPageBytes);
        EXPECT_EQ(pages.inactivePages, c.expectedInactive * kMiB / kPageBytes);
        EXPECT_EQ(platform::memory::bytesBeforeHalfMargin(state), c.expectedHalfMarginLeft * kMiB)
            << "the guard measures the room the same way";
    }
}

TEST_F(MemoryTreeTest, TakesTheCpusFromTheZonesPageSets) {
    FixtureTree tree;
    writeAll(tree, {{"proc/meminfo", fixtureText("meminfo.swap")},
                    {"proc/zoneinfo", "Node 0, zone   Normal\n        low      12000\n    pagesets\n"
                                      "    cpu: 0\n              count:    0\n    cpu: 1\n    cpu: 2\n"}});
    const auto reading = platform::memory::readMemoryState(rootsOf(tree), kPageBytes);
    ASSERT_EQ(reading.error, 0);
    EXPECT_EQ(reading.state.onlineProcessors, 3u);
}

// The counts keep a drift out of the budget: what the run itself uses before
// its last block, and on the host's counts what each CPU holds back from
// /proc/meminfo (its free-page lists, its counter updates not yet folded in),
// and on a group's what each CPU changes before the group's counters see it.
// The F+I band of the host above: room 76 + 400, safe 456; the inactive
// count is the budget less the drift, less free.
TEST(ReadingDrift, GrowsWithTheCpusOfWhicheverCountsBind) {
    struct Case {
        const char* why;
        std::uint32_t cpus;
        std::uint64_t groupLimit;  // MiB; 0: no group
        std::uint64_t expectedDrift;
    };
    // The groups use 1000 MiB and hold 200 MiB of inactive file: a 1200 MiB
    // limit leaves 400 MiB less its margin, less than the host's 456; a 4000
    // MiB one leaves 3160, and the host's counts bind.
    const Case cases[] = {
        {"no CPU listed: the 8 MiB floor", 0, 0, 8},
        {"2 CPUs: 4 MiB, below the floor", 2, 0, 8},
        {"8 CPUs: 2 MiB each", 8, 0, 16},
        {"64 CPUs: 2 MiB each", 64, 0, 128},
        {"a group that binds on 8 CPUs: the floor", 8, 1200, 8},
        {"a group that binds on 64 CPUs: 256 KiB each, its counters' batches", 64, 1200, 16},
        {"a group that binds on 256 CPUs: 256 KiB each", 256, 1200, 64},
        {"a group roomier than the host: the host's counts bind, 2 MiB each", 64, 4000, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        platform::memory::MemoryState state;
        state.host.totalBytes = 2000 * kMiB;
        state.host.freeBytes = 131 * kMiB;
        state.host.availableBytes = 408 * kMiB;
        state.host.inactiveFileBytes = 400 * kMiB;
        state.lowWatermarkBytes = 55 * kMiB;
        state.onlineProcessors = c.cpus;
        if (c.groupLimit != 0) {
            platform::memory::LimitingCgroup group;
            group.limitBytes = c.groupLimit * kMiB;
            group.usageBytes = 1000 * kMiB;
            group.stat.inactiveFileBytes = 200 * kMiB;
            state.cgroup = group;
        }
        EXPECT_EQ(platform::memory::readingDriftBytes(state), c.expectedDrift * kMiB);
        if (c.groupLimit == 0) {
            const auto pages = platform::memory::computePageCounts(state, kPageBytes, kPlain);
            EXPECT_EQ(pages.inactivePages, (456 - c.expectedDrift - 76) * kMiB / kPageBytes);
        }
    }
}

// A group's lists sum to more than it is charged for only while its
// counters lag: beyond the CPUs' batches, the reading is not current.
TEST(GroupCounts, LagWhereTheListsOutgrowTheUsage) {
    struct Case {
        const char* why;
        std::uint64_t usageMiB;
        std::uint64_t cacheMiB;  // on the inactive file list, beside 100 MiB of anonymous memory
        std::uint32_t cpus;
        bool lag;
    };
    const Case cases[] = {
        {"lists below the usage (kernel memory beside them)", 700, 500, 15, false},
        {"lists 8 MiB above the usage: within the floor", 608, 516, 15, false},
        {"the cache before a purge, the usage after it", 300, 800, 15, true},
        {"64 CPUs may hold 16 MiB of changes", 600, 515, 64, false},
        {"64 CPUs, 17 MiB beyond", 600, 517, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        platform::memory::LimitingCgroup group;
        group.usageBytes = c.usageMiB * kMiB;
        group.stat.activeAnonBytes = 100 * kMiB;
        group.stat.inactiveFileBytes = c.cacheMiB * kMiB;
        EXPECT_EQ(platform::memory::groupCountsLag(group, c.cpus), c.lag);
    }
}

// Each count's inputs are bounded, their sums are not: five LRU lists just
// under 2^62 pass 2^64, and so do four meminfo lines of a MemTotal past 2^62.
// A sum that wrapped would make a usage below the lists look like kernel
// memory, or the host's wired memory look like none.
TEST(PageCounts, SumsNeverWrap) {
    constexpr std::uint64_t kHuge = (std::uint64_t{1} << 62) - 1;
    {
        SCOPED_TRACE("a group whose lists pass 2^64: its usage is below them, wired is the unevictable part");
        platform::memory::MemoryState state;
        state.host.totalBytes = 16 * kGiB;
        platform::memory::LimitingCgroup group;
        group.limitBytes = 2 * kGiB;
        group.usageBytes = 1 * kGiB;
        group.stat.activeAnonBytes = kHuge;
        group.stat.inactiveAnonBytes = kHuge;
        group.stat.activeFileBytes = kHuge;
        group.stat.inactiveFileBytes = kHuge;
        group.stat.unevictableBytes = 4 * kMiB;
        state.cgroup = group;
        const auto pages = platform::memory::computePageCounts(state, kPageBytes, kPlain);
        EXPECT_EQ(pages.wiredPages, 4 * kMiB / kPageBytes);
        EXPECT_EQ(pages.activePages, UINT32_MAX);
    }
    {
        SCOPED_TRACE("a host whose wired lines pass 2^64: the most the count can say");
        platform::memory::MemoryState state;
        state.host.totalBytes = UINT64_MAX - 1023;
        state.host.unevictableBytes = std::uint64_t{1} << 62;
        state.host.slabUnreclaimableBytes = std::uint64_t{1} << 62;
        state.host.kernelStackBytes = std::uint64_t{1} << 62;
        state.host.pageTablesBytes = std::uint64_t{1} << 62;
        state.host.dirtyBytes = UINT64_MAX - 1023;
        state.host.writebackBytes = UINT64_MAX - 1023;
        state.host.inactiveFileBytes = 8 * kGiB;
        const auto pages = platform::memory::computePageCounts(state, kPageBytes, kPlain);
        EXPECT_EQ(pages.wiredPages, UINT32_MAX);
        EXPECT_EQ(pages.inactivePages, 0u) << "every inactive file page dirty or under writeback";
    }
}

// The arena's guard gives the arena's pages back when this reaches 0: half-way
// into the margin (1% of the limit, at least 8 MiB) of the host or the cgroup,
// whichever is nearer. Sizes in MiB; the host's margin here is 100 MiB.
TEST(HalfMargin, CountsTheNearerOfHostAndCgroupAndStopsAtZero) {
    struct Case {
        const char* name;
        std::uint64_t hostAvailable;
        bool inCgroup;
        std::uint64_t limit, usage, inactiveFile, dirtyAndWriteback;
        std::uint64_t expectedLeft;
        bool reclaimAboveSeen = false;
    };
    const Case cases[] = {
        {"host with room", 300, false, 0, 0, 0, 0, 250},
        {"host past half its margin", 40, false, 0, 0, 0, 0, 0},
        {"cgroup: headroom plus clean inactive file", 9000, true, 1600, 1500, 100, 12, 180},
        {"cgroup at the edge", 9000, true, 1600, 1598, 5, 0, 0},
        {"host nearer than the cgroup", 60, true, 1600, 1500, 100, 12, 10},
        {"small cgroup: the 8 MiB floor of the margin", 9000, true, 256, 250, 0, 0, 2},
        {"usage above the limit", 9000, true, 256, 300, 0, 0, 0},
        {"a limit above the groups in sight seen reclaiming: none, with room in sight", 9000, false, 0, 0, 0, 0, 0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::memory::MemoryState state;
        state.host.totalBytes = 10000 * kMiB;
        state.host.availableBytes = c.hostAvailable * kMiB;
        state.reclaimAboveSeen = c.reclaimAboveSeen;
        if (c.inCgroup) {
            platform::memory::LimitingCgroup cgroup;
            cgroup.limitBytes = c.limit * kMiB;
            cgroup.usageBytes = c.usage * kMiB;
            cgroup.stat.inactiveFileBytes = c.inactiveFile * kMiB;
            cgroup.stat.dirtyBytes = c.dirtyAndWriteback * kMiB;
            state.cgroup = cgroup;
        }
        EXPECT_EQ(platform::memory::bytesBeforeHalfMargin(state), c.expectedLeft * kMiB);
    }
}

// Where the arena stops asking for huge pages: the host's free memory above
// its low watermarks within the host's margin (100 MiB here), whatever its
// cache or a cgroup leaves; never under a container's meminfo, which does
// not show the host's free memory. Sizes in MiB.
TEST(HostFreeWithinMargin, LooksAtTheHostsFreeMemoryAlone) {
    struct Case {
        const char* name;
        std::uint64_t free, lowWatermarks;
        bool hostCountsApply;
        bool expected;
    };
    const Case cases[] = {
        {"plenty free", 4000, 50, true, false},
        {"just above the margin", 151, 50, true, false},
        {"just within the margin", 149, 50, true, true},
        {"free below the watermarks", 30, 50, true, true},
        {"a container's meminfo", 30, 50, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::memory::MemoryState state;
        state.host.totalBytes = 10000 * kMiB;
        state.host.freeBytes = c.free * kMiB;
        state.host.availableBytes = 9000 * kMiB;  // much cache: far from the arena's own margin
        state.lowWatermarkBytes = c.lowWatermarks * kMiB;
        state.hostCountsApply = c.hostCountsApply;
        EXPECT_EQ(platform::memory::hostFreeWithinMargin(state), c.expected);
    }
}

}  // namespace
