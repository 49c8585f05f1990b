// The disk-buffer plug-in's choice of scope, as a table of discovery results
// and probes, what it asks memory.reclaim for, and its group reclaim against
// a folder laid out like a group.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "disk_buffers/disk_buffer_way.h"
#include "disk_buffers/group_reclaim.h"
#include "memory/cgroup_discovery.h"
#include "dead_fuse_mount.h"

namespace fs = std::filesystem;
using platform::disk_buffers::chooseDiskBufferWay;
using platform::disk_buffers::DiskBufferWay;
using platform::disk_buffers::ScopeProbes;
using platform::memory::CgroupDiscovery;
using platform::memory::CgroupFinding;
using platform::memory::CgroupVersion;

namespace {

CgroupDiscovery discovered(CgroupFinding finding, CgroupVersion version = CgroupVersion::v2) {
    CgroupDiscovery discovery;
    discovery.finding = finding;
    discovery.version = version;
    if (finding == CgroupFinding::limited) {
        // The least-room rule may pick a parent: a user slice whose other
        // sessions use most of its limit.
        discovery.groupDirectory = "/sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope";
        platform::memory::LimitingCgroup group;
        group.path = "/sys/fs/cgroup/user.slice/user-1000.slice";
        group.version = version;
        group.limitBytes = 512u << 20;
        discovery.limiting = group;
    } else if (finding != CgroupFinding::noCgroups && finding != CgroupFinding::noMemoryController &&
               finding != CgroupFinding::unlimited) {
        discovery.error = ENOENT;
    }
    return discovery;
}

TEST(DiskBufferWay, FollowsTheScopeOfTheRun) {
    constexpr ScopeProbes kConfined{false, false, false};
    constexpr ScopeProbes kHostRoot{true, true, false};
    constexpr ScopeProbes kHostSlice{true, false, false};
    constexpr ScopeProbes kNamespaceRoot{false, true, false};
    constexpr ScopeProbes kReclaimable{false, false, true};
    struct Row {
        const char* name;
        CgroupDiscovery discovery;
        ScopeProbes probes;
        DiskBufferWay expected;
    };
    const Row rows[] = {
        {"no cgroups at all", discovered(CgroupFinding::noCgroups), kConfined, DiskBufferWay::hostWideDrop},
        {"no memory controller", discovered(CgroupFinding::noMemoryController), kConfined, DiskBufferWay::hostWideDrop},
        {"no limit on the way up", discovered(CgroupFinding::unlimited), kHostSlice, DiskBufferWay::hostWideDrop},
        {"v2 limit, memory.reclaim writable", discovered(CgroupFinding::limited), kReclaimable,
         DiskBufferWay::groupReclaim},
        // Before Linux 5.19, or a group delegated without that file.
        {"v2 limit, memory.reclaim missing or refused", discovered(CgroupFinding::limited), kConfined,
         DiskBufferWay::none},
        {"v2 limit in the host's root namespace, no reclaim", discovered(CgroupFinding::limited), kHostRoot,
         DiskBufferWay::none},
        {"v1 limit", discovered(CgroupFinding::limited, CgroupVersion::v1), kReclaimable, DiskBufferWay::none},
        {"v1 limit seen from the host's root", discovered(CgroupFinding::limited, CgroupVersion::v1), kHostRoot,
         DiskBufferWay::none},
        // A failed reading: the whole machine only where it certainly is the scope.
        {"unreadable, in the host's root group", discovered(CgroupFinding::unreadable), kHostRoot,
         DiskBufferWay::hostWideDrop},
        {"unreadable, in a slice of the host", discovered(CgroupFinding::unreadable), kHostSlice, DiskBufferWay::none},
        {"unreadable, root of a cgroup namespace", discovered(CgroupFinding::unreadable), kNamespaceRoot,
         DiskBufferWay::none},
        {"view above the namespace", discovered(CgroupFinding::viewAboveNamespace), kNamespaceRoot,
         DiskBufferWay::none},
        {"not under any mount", discovered(CgroupFinding::notUnderAnyMount), kConfined, DiskBufferWay::none},
        {"a group no mount shows", discovered(CgroupFinding::groupNotMounted), kConfined, DiskBufferWay::none},
        {"group directory missing, host root", discovered(CgroupFinding::groupDirectoryMissing), kHostRoot,
         DiskBufferWay::hostWideDrop},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto choice = chooseDiskBufferWay(row.discovery, row.probes);
        EXPECT_EQ(choice.way, row.expected) << choice.reason;
        EXPECT_FALSE(choice.reason.empty());
        // Its own group, never the limiting parent, whose reclaim would take
        // the cache of every other session and container under it.
        EXPECT_EQ(choice.groupDirectory,
                  row.expected == DiskBufferWay::groupReclaim ? row.discovery.groupDirectory : std::string());
    }
}

// Below groups it cannot see (a cgroup namespace, a mount of part of the
// tree), a group with no limit in sight may have one above: the machine is
// not known to be its scope, whatever the probes say.
TEST(DiskBufferWay, NeverDropsTheHostsCachesBelowHiddenGroups) {
    for (const CgroupFinding finding : {CgroupFinding::unlimited, CgroupFinding::noMemoryController}) {
        for (const CgroupVersion version : {CgroupVersion::v1, CgroupVersion::v2}) {
            CgroupDiscovery discovery = discovered(finding, version);
            discovery.parentsHidden = true;
            const auto choice = chooseDiskBufferWay(discovery, {true, true, false});
            EXPECT_EQ(choice.way, DiskBufferWay::none) << choice.reason;
            EXPECT_NE(choice.reason.find("hidden"), std::string::npos) << choice.reason;
        }
    }
}

TEST(DiskBufferWay, ALimitedFindingWithoutItsGroupIsAnUnknownScope) {
    CgroupDiscovery discovery = discovered(CgroupFinding::limited);
    discovery.limiting.reset();
    EXPECT_EQ(chooseDiskBufferWay(discovery, {false, false, true}).way, DiskBufferWay::none);
    EXPECT_EQ(chooseDiskBufferWay(discovery, {true, true, true}).way, DiskBufferWay::hostWideDrop);
}

TEST(GroupReclaim, AsksForTheFileBytesWithoutAnonymousMemory) {
    EXPECT_EQ(platform::disk_buffers::reclaimRequest(157286400, true), "157286400 swappiness=0");
    EXPECT_EQ(platform::disk_buffers::reclaimRequest(4096, false), "4096");
}

// What memory.reclaim is asked, as kernels with and without the swappiness
// argument answer. Without it the kernel reclaims anonymous memory too and
// swaps it out, whatever amount is asked: a group that can swap is never
// asked so.
TEST(GroupReclaim, NeverAsksWithoutSwappinessWhereTheGroupCanSwap) {
    constexpr std::uint64_t kFileBytes = 157286400;
    const std::string withSwappiness = "157286400 swappiness=0";
    const std::string bytesAlone = "157286400";
    struct Row {
        const char* name;
        bool kernelTakesSwappiness;  // Linux 6.12 and later
        bool maySwap;
        int answer;  // the kernel's answer to a request it takes
        std::vector<std::string> asked;
        int result;
    };
    const Row rows[] = {
        {"swappiness taken", true, true, 0, {withSwappiness}, 0},
        {"swappiness taken, less reclaimed than asked", true, true, EAGAIN, {withSwappiness}, 0},
        {"swappiness taken, the write fails", true, true, EBUSY, {withSwappiness}, EBUSY},
        {"swappiness refused, the group can swap", false, true, 0, {withSwappiness}, EOPNOTSUPP},
        {"swappiness refused, no swap", false, false, 0, {withSwappiness, bytesAlone}, 0},
        {"swappiness refused, no swap, less reclaimed", false, false, EAGAIN, {withSwappiness, bytesAlone}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> asked;
        const auto kernel = [&](const std::string& request) {
            asked.push_back(request);
            return request.find("swappiness") != std::string::npos && !row.kernelTakesSwappiness ? EINVAL : row.answer;
        };
        EXPECT_EQ(platform::disk_buffers::askMemoryReclaim(kFileBytes, row.maySwap, kernel), row.result);
        EXPECT_EQ(asked, row.asked);
    }
}

TEST(GroupReclaim, AGroupSwapsOnlyWithSwapAndSwapRoom) {
    using platform::disk_buffers::groupMaySwap;
    constexpr std::uint64_t kGiB = 1u << 30;
    EXPECT_TRUE(groupMaySwap(kGiB, std::nullopt)) << "swap, and no swap limit on the way up";
    EXPECT_TRUE(groupMaySwap(kGiB, 4096));
    EXPECT_TRUE(groupMaySwap(std::nullopt, std::nullopt)) << "an unread SwapTotal counts as some swap";
    EXPECT_FALSE(groupMaySwap(0, std::nullopt)) << "no swap on the machine";
    EXPECT_FALSE(groupMaySwap(kGiB, 0)) << "memory.swap.max 0, or its room used up, on the way up";
    EXPECT_FALSE(groupMaySwap(std::nullopt, 0));
}

// A folder laid out like a v2 group, with ordinary files for its controls.
class GroupFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ramsweep-group-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    void write(const char* name, const std::string& text) { std::ofstream(folder_ / name) << text; }
    std::string read(const char* name) {
        std::ifstream in(folder_ / name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::string stat(std::uint64_t activeFile, std::uint64_t inactiveFile, std::uint64_t dirty = 0) {
        return "anon 1000\nfile 2000\nactive_anon 4096\ninactive_anon 8192\nactive_file " + std::to_string(activeFile) +
               "\ninactive_file " + std::to_string(inactiveFile) + "\nunevictable 0\nfile_dirty " +
               std::to_string(dirty) + "\nfile_writeback 0\n";
    }

    fs::path folder_;
};

TEST_F(GroupFolder, WritesItsFileBytesToMemoryReclaim) {
    write("memory.reclaim", "");
    write("memory.stat", stat(40960, 8192));
    EXPECT_EQ(platform::disk_buffers::reclaimGroupFileCache(folder_), 0);
    EXPECT_EQ(read("memory.reclaim"), "49152 swappiness=0");
}

TEST_F(GroupFolder, FailsWithoutItsControlsAndAsksForNothingWithoutCache) {
    write("memory.stat", stat(0, 0));
    EXPECT_EQ(platform::disk_buffers::reclaimGroupFileCache(folder_), ENOENT) << "no memory.reclaim";
    write("memory.reclaim", "");
    EXPECT_EQ(platform::disk_buffers::reclaimGroupFileCache(folder_), 0);
    EXPECT_EQ(read("memory.reclaim"), "") << "asked to reclaim an empty cache";
    write("memory.stat", "junk\n");
    EXPECT_EQ(platform::disk_buffers::reclaimGroupFileCache(folder_), EINVAL);
}

// The root group and the namespace come from the discovery, read once (the
// table below reads them from /proc and cgroup texts).
TEST_F(GroupFolder, ProbesFindAWritableReclaimAndTakeTheDiscoverysAnswers) {
    CgroupDiscovery discovery = discovered(CgroupFinding::limited);
    // The limiting parent's memory.reclaim is not the one the way writes.
    fs::create_directories(folder_ / "parent");
    std::ofstream(folder_ / "parent/memory.reclaim") << "";
    discovery.limiting->path = (folder_ / "parent").string();
    discovery.groupDirectory = folder_.string();
    EXPECT_FALSE(platform::disk_buffers::probeScope(discovery).reclaimWritable);
    write("memory.reclaim", "");
    ScopeProbes probes = platform::disk_buffers::probeScope(discovery);
    EXPECT_TRUE(probes.reclaimWritable);
    EXPECT_FALSE(probes.rootGroup);
    EXPECT_FALSE(probes.initialCgroupNamespace) << "an unknown namespace is not the initial one";

    discovery.rootGroup = true;
    discovery.cgroupNamespace = platform::memory::CgroupNamespace::initial;
    probes = platform::disk_buffers::probeScope(discovery);
    EXPECT_TRUE(probes.rootGroup);
    EXPECT_TRUE(probes.initialCgroupNamespace);
}

// Whether this process sees the kernel's own cgroup tree has one answer, read
// once: the discovery's (groups above hidden or not) and the disk-buffer way's
// (the host is the scope of a root group or not). Only a namespace shown to be
// the initial one counts as it; an answer that cannot be read never does.
TEST_F(GroupFolder, TheInitialNamespaceAndTheRootGroupHaveOneAnswer) {
    struct Row {
        const char* name;
        const char* namespaceLink;  // nullptr: no proc/self/ns/cgroup; "": a plain file there
        const char* cgroups;
        bool initial;
        bool rootGroup;
    };
    const Row rows[] = {
        {"the initial namespace, the root group", "cgroup:[4026531835]", "0::/\n", true, true},
        {"another namespace", "cgroup:[4026532711]", "0::/\n", false, true},
        {"no namespace file", nullptr, "0::/\n", false, true},
        {"something else at its place", "", "0::/\n", false, true},
        {"junk in the link", "cgroup:[]", "0::/\n", false, true},
        {"the initial namespace, a slice on another controller", "cgroup:[4026531835]",
         "12:memory:/\n11:cpu:/user.slice\n0::/\n", true, false},
        {"the initial namespace, every controller at the root", "cgroup:[4026531835]", "12:memory:/\n0::/\n", true,
         true},
        {"the initial namespace, junk in /proc/self/cgroup", "cgroup:[4026531835]", "junk\n", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder_ / "proc");
        fs::create_directories(folder_ / "proc/self/ns");
        write("proc/self/cgroup", row.cgroups);
        // No mounts: the discovery ends without the group's directory.
        write("proc/self/mountinfo", "");
        if (row.namespaceLink != nullptr && *row.namespaceLink != '\0') {
            fs::create_symlink(row.namespaceLink, folder_ / "proc/self/ns/cgroup");
        } else if (row.namespaceLink != nullptr) {
            write("proc/self/ns/cgroup", "");
        }
        const CgroupDiscovery discovery = platform::memory::discoverMemoryCgroup(folder_.string(), folder_.string());
        const ScopeProbes probes = platform::disk_buffers::probeScope(discovery);
        EXPECT_EQ(discovery.parentsHidden, !row.initial);
        EXPECT_EQ(probes.initialCgroupNamespace, row.initial);
        EXPECT_EQ(probes.rootGroup, row.rootGroup);
        // Without a memory mount in sight a group below the root fails, and
        // only the initial namespace's root group has the host for its scope.
        const bool hostWide = chooseDiskBufferWay(discovery, probes).way == DiskBufferWay::hostWideDrop;
        EXPECT_EQ(hostWide, row.initial && row.rootGroup) << platform::memory::describeDiscovery(discovery);
    }
}

// A flush that opens a mount whose daemon never answers (a FUSE or network
// file system whose daemon or server is gone) waits for ever: the reclaim of
// a group with dirty pages must pass over it.
TEST_F(GroupFolder, TheFlushPassesOverAMountThatNeverAnswers) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting FUSE needs root";
    }
    constexpr unsigned kHangSeconds = 30;  // a flush of this machine's disks takes well under it
    write("memory.reclaim", "");
    write("memory.stat", stat(40960, 8192, 4096));
    fs::create_directory(folder_ / "dead");
    const linux_test::BesideADeadMount outcome = linux_test::runBesideADeadMount(
        (folder_ / "dead").string(), [this] { return platform::disk_buffers::reclaimGroupFileCache(folder_); },
        kHangSeconds);
    if (outcome.noFuse) {
        GTEST_SKIP() << "no FUSE here";
    }
    ASSERT_FALSE(outcome.hung) << "the flush hung on the dead mount";
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(read("memory.reclaim"), "49152 swappiness=0");
}

}  // namespace
