// The snapshot through the real layer agrees with an independent reading of
// the kernel's counters taken at the same moment: the host's when nothing
// limits the test, and a cgroup's when the test runs inside one.
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "cgroup_child.h"
#include "fixture_files.h"
#include "memory_cgroup.h"
#include "ramsweep.h"
#include "sparse_file.h"
#include "memory/touch_cost.h"

namespace {

using namespace linux_test;

// The machine is shared: other processes allocate and free between two readings.
constexpr std::uint64_t kHostToleranceBytes = 128 * kMiB;
// Inside the test's own cgroup only the test itself changes anything.
constexpr std::uint64_t kCgroupToleranceBytes = 12 * kMiB;

std::map<std::string, std::uint64_t> meminfoBytes() {
    std::ifstream in("/proc/meminfo");
    std::map<std::string, std::uint64_t> values;
    std::string name;
    std::uint64_t kib = 0;
    std::string rest;
    while (in >> name >> kib) {
        std::getline(in, rest);
        name.pop_back();  // the colon
        values[name] = kib * kKiB;
    }
    return values;
}

std::string firstLineOf(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether a memory cgroup limit applies to this process (then the host's
// counts are not what the snapshot reports).
bool underMemoryLimit() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
        const std::string path = line.substr(line.find(':', line.find(':') + 1) + 1);
        if (line.find(":memory:") != std::string::npos || line.find(",memory") != std::string::npos) {
            std::ifstream stat("/sys/fs/cgroup/memory" + path + "/memory.stat");
            std::string name;
            std::uint64_t value = 0;
            while (stat >> name >> value) {
                if (name == "hierarchical_memory_limit") {
                    return value < (std::uint64_t{1} << 62);
                }
            }
        }
        if (line.starts_with("0::")) {
            for (std::string dir = "/sys/fs/cgroup" + path; dir.size() > std::string("/sys/fs/cgroup").size();
                 dir = dir.substr(0, dir.rfind('/'))) {
                // memory.high limits as memory.max does.
                for (const char* file : {"/memory.max", "/memory.high"}) {
                    const std::string limit = firstLineOf(dir + file);
                    if (!limit.empty() && limit != "max") {
                        return true;
                    }
                }
            }
        }
    }
    return false;
}

TEST(SnapshotOnHost, AgreesWithProcMeminfo) {
    if (underMemoryLimit()) {
        GTEST_SKIP() << "a memory cgroup limits this process; SnapshotInCgroup covers that case";
    }
    auto before = meminfoBytes();
    PhysMemoryInfo info{};
    ASSERT_EQ(GetPhysMemoryInfo(&info), 0);
    auto after = meminfoBytes();

    auto near = [&](const char* what, std::uint64_t actual, std::uint64_t expectedBefore, std::uint64_t expectedAfter) {
        EXPECT_GE(actual + kHostToleranceBytes, std::min(expectedBefore, expectedAfter)) << what;
        EXPECT_LE(actual, std::max(expectedBefore, expectedAfter) + kHostToleranceBytes) << what;
    };
    near("active = Active(anon) + Active(file)", info.activeBytes, before["Active(anon)"] + before["Active(file)"],
         after["Active(anon)"] + after["Active(file)"]);
    auto wired = [](auto& m) { return m["Unevictable"] + m["SUnreclaim"] + m["KernelStack"] + m["PageTables"]; };
    near("wired", info.wiredBytes, wired(before), wired(after));

    const std::uint64_t available = std::max(before["MemAvailable"], after["MemAvailable"]);
    EXPECT_LE(info.freeBytes + info.inactiveBytes, available + kHostToleranceBytes)
        << "free + inactive beyond what the kernel says can be allocated";
    EXPECT_LE(info.freeBytes, std::max(before["MemFree"], after["MemFree"]) + kHostToleranceBytes);
    EXPECT_LE(info.inactiveBytes, std::max(before["Inactive(file)"], after["Inactive(file)"]) +
                                      std::min(before["Inactive(anon)"], before["SwapFree"]) + kHostToleranceBytes);
    // Free is at most the margins (about 2% of the machine) below what is
    // really free, or below the blocks that what is available pays for.
    const std::uint64_t reallyFree = std::min(before["MemFree"], after["MemFree"]);
    const std::uint64_t blocksPaidFor =
        std::min(before["MemAvailable"], after["MemAvailable"]) / platform::memory::kTouchCostEighths * 8;
    EXPECT_GE(info.freeBytes + before["MemTotal"] / 50 + kHostToleranceBytes, std::min(reallyFree, blocksPaidFor));
}

TEST(SnapshotInCgroup, ReportsTheLimitingCgroupsCounts) {
    std::string whyNot;
    const auto group = test_support::MemoryCgroup::create(256 * kMiB, whyNot);
    if (!group) {
        GTEST_SKIP() << whyNot;
    }
    const test_support::SparseFile file(64 * kMiB);
    ASSERT_TRUE(file.valid()) << "no disk file system for a cache file";

    const auto outcome = test_support::runInCgroup(*group, [&]() -> std::string {
        if (file.readAll() != static_cast<std::int64_t>(64 * kMiB)) {
            return "cannot read the cache file";
        }
        PhysMemoryInfo info{};
        if (GetPhysMemoryInfo(&info) != 0) {
            return "GetPhysMemoryInfo failed";
        }
        const auto usage = group->usageBytes();
        const auto inactiveFile = group->inactiveFileBytes();
        const bool v1 = group->version() == test_support::MemoryCgroup::Version::v1;
        const auto activeAnon = group->statValue(v1 ? "total_active_anon" : "active_anon");
        const auto activeFile = group->statValue(v1 ? "total_active_file" : "active_file");
        if (!usage || !inactiveFile || !activeAnon || !activeFile) {
            return "cannot read the cgroup's own files";
        }
        const std::uint64_t limit = 256 * kMiB;
        const std::uint64_t margin = 8 * kMiB;  // 1% of 256 MiB is less than the floor
        std::ostringstream problems;
        auto near = [&](const char* what, std::uint64_t actual, std::uint64_t expected) {
            if (actual + kCgroupToleranceBytes < expected || actual > expected + kCgroupToleranceBytes) {
                problems << what << ": " << actual << " not near " << expected << "; ";
            }
        };
        // Free and inactive are the cgroup's, never the host's (which has
        // gigabytes free), cut only as far as the arena's budget asks.
        if (info.freeBytes > limit - *usage - margin + kCgroupToleranceBytes) {
            problems << "free " << info.freeBytes << " beyond the cgroup's room; ";
        }
        if (info.inactiveBytes > *inactiveFile + kCgroupToleranceBytes) {
            problems << "inactive " << info.inactiveBytes << " beyond the cgroup's inactive file; ";
        }
        const std::uint64_t safeBytes = limit - *usage + *inactiveFile - margin;
        const std::uint64_t blockBytes = safeBytes / platform::memory::kTouchCostEighths * 8;
        if (info.freeBytes + info.inactiveBytes > safeBytes + kCgroupToleranceBytes ||
            info.freeBytes + info.inactiveBytes + kCgroupToleranceBytes < blockBytes) {
            problems << "free + inactive " << info.freeBytes + info.inactiveBytes << " not near the "
                     << blockBytes << " bytes of blocks that the cgroup's headroom and cache pay for; ";
        }
        near("active", info.activeBytes, *activeAnon + *activeFile);
        return problems.str();
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
