// Bad kernel files, seen by the binary as its own: each fixture is bound over
// the real file in a private mount namespace of the child. Every case ends in
// one of two ways, never in a crash or a guess:
//   - the snapshot fails with its line and the code: every way fails (the
//     staged copy has no plug-in), so two lines and exit 255;
//   - the reading is sound and the first way succeeds: exit 0, no line.
// A read error comes from an endless file (/dev/zero bound over the file) or,
// for a child running as nobody, from a fixture nobody may read.
// Every run sits in a 256 MiB cgroup of the test's own; where a fixture could
// send ramsweep to the host's counts, a small host meminfo is bound as well,
// so that even a wrong reading could not press beyond that cgroup.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "campaign_report.h"
#include "child_process.h"
#include "e2e_environment.h"
#include "fixture_text.h"
#include "meminfo_junk.h"
#include "log_lines.h"
#include "memory_cgroup.h"
#include "skip.h"
#include "staged_install_suite.h"

namespace e2e {
namespace {

using test_support::readWholeFile;
using test_support::replaceLine;
using test_support::removeLine;
using test_support::duplicateLine;
using test_support::cutInsideLine;
using test_support::cutBeforeLine;

constexpr std::uint64_t kLimitBytes = 256 * kMiB;
constexpr int kSoundReading = 0;

enum class Target { kMeminfo, kZoneinfo, kSelfCgroup, kMountinfo, kCgroupLimit, kCgroupUsage, kCgroupStat };

// The live files that the fixtures are edited from.
struct LiveFiles {
    std::string meminfo;
    std::string zoneinfo;
    std::string cgroupStat;  // of the test's cgroup
    std::string mountinfo;
};

using MakeContent = std::function<std::string(const LiveFiles&)>;

enum class Fixture {
    kText,        // the case's content
    kEndless,     // /dev/zero: it never ends, so the reader's size cap (EFBIG) ends the read
    kUnreadable,  // mode 000, with the child running as nobody (EACCES)
};

struct BadInputCase {
    const char* name;
    Target target;
    MakeContent content;
    int snapshotErrorCode;  // the code in the failure line, or kSoundReading
    bool smallHostMeminfo = false;
    Fixture fixture = Fixture::kText;
};

MakeContent text(std::string fixed) {
    return [fixed](const LiveFiles&) { return fixed; };
}
MakeContent meminfo(std::function<std::string(const std::string&)> edit) {
    return [edit](const LiveFiles& live) { return edit(live.meminfo); };
}
MakeContent zoneinfo(std::function<std::string(const std::string&)> edit) {
    return [edit](const LiveFiles& live) { return edit(live.zoneinfo); };
}
MakeContent cgroupStat(std::function<std::string(const std::string&)> edit) {
    return [edit](const LiveFiles& live) { return edit(live.cgroupStat); };
}

MakeContent mountinfo(std::function<std::string(const std::string&)> edit) {
    return [edit](const LiveFiles& live) { return edit(live.mountinfo); };
}

// Every cgroup mount line of mountinfo with its root field replaced (root set)
// or the line left out (root empty).
std::string withCgroupMountRoots(const std::string& live, const std::string& root) {
    std::istringstream lines(live);
    std::string line;
    std::string edited;
    while (std::getline(lines, line)) {
        if (line.find(" - cgroup") == std::string::npos) {
            edited += line + "\n";
            continue;
        }
        if (root.empty()) {
            continue;
        }
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; fields >> field; ++i) {
            edited += (i == 0 ? "" : " ") + (i == 3 ? root : field);
        }
        edited += "\n";
    }
    return edited;
}

// A host that offers almost nothing, in every line a host's room is read
// from (free memory, MemAvailable, the file cache): a reading that fell back
// to the host's counts stays far inside the 256 MiB cgroup.
std::string smallHostMeminfo(const std::string& live) {
    std::string small = replaceLine(live, "MemFree:", "MemFree:           65536 kB");
    small = replaceLine(small, "MemAvailable:", "MemAvailable:      65536 kB");
    small = replaceLine(small, "Active(file):", "Active(file):      16384 kB");
    return replaceLine(small, "Inactive(file):", "Inactive(file):    16384 kB");
}

const BadInputCase kBadInputCases[] = {
    // /proc/meminfo
    // /proc/meminfo's junk comes from test_support::meminfoJunk (badInputCases).
    {"MeminfoEndless", Target::kMeminfo, nullptr, EFBIG, false, Fixture::kEndless},
    {"MeminfoUnreadable", Target::kMeminfo, nullptr, EACCES, false, Fixture::kUnreadable},
    {"MeminfoLive", Target::kMeminfo, meminfo([](auto& t) { return t; }), kSoundReading},
    {"MeminfoWithUnknownLine", Target::kMeminfo, meminfo([](auto& t) { return t + "FutureCounter:    7 kB\n"; }),
     kSoundReading},

    // /proc/zoneinfo
    {"ZoneinfoEmpty", Target::kZoneinfo, text(""), EINVAL},
    {"ZoneinfoJunk", Target::kZoneinfo, text("garbage\n"), EINVAL},
    {"ZoneinfoCutMidLine", Target::kZoneinfo, zoneinfo([](auto& t) { return cutInsideLine(t, "high "); }), EINVAL},
    {"ZoneinfoZoneWithoutLow", Target::kZoneinfo, zoneinfo([](auto& t) { return removeLine(t, "low "); }), EINVAL},
    {"ZoneinfoRepeatedLow", Target::kZoneinfo, zoneinfo([](auto& t) { return duplicateLine(t, "low "); }), EINVAL},
    {"ZoneinfoLowJunk", Target::kZoneinfo, zoneinfo([](auto& t) { return replaceLine(t, "low ", "        low   12a"); }),
     EINVAL},
    {"ZoneinfoLowSumOverflows", Target::kZoneinfo,
     zoneinfo([](auto& t) { return replaceLine(t, "low ", "        low      18446744073709551615"); }), EINVAL},
    {"ZoneinfoLowAboveMemTotal", Target::kZoneinfo,
     zoneinfo([](auto& t) { return replaceLine(t, "low ", "        low      1000000000000"); }), EINVAL},
    {"ZoneinfoEndless", Target::kZoneinfo, nullptr, EFBIG, false, Fixture::kEndless},
    {"ZoneinfoUnreadable", Target::kZoneinfo, nullptr, EACCES, false, Fixture::kUnreadable},
    {"ZoneinfoLive", Target::kZoneinfo, zoneinfo([](auto& t) { return t; }), kSoundReading},

    // /proc/self/cgroup
    {"SelfCgroupEmpty", Target::kSelfCgroup, text(""), EINVAL},
    {"SelfCgroupJunk", Target::kSelfCgroup, text("memory\n"), EINVAL},
    {"SelfCgroupRelativePath", Target::kSelfCgroup, text("4:memory:relative/path\n"), EINVAL},
    {"SelfCgroupCutShort", Target::kSelfCgroup, text("4:memory:/process_api"), EINVAL},
    // The group is not in the mounted tree: it cannot be found, so no reading rather than the host's counts.
    {"SelfCgroupPathOutsideTree", Target::kSelfCgroup, text("4:memory:/not/in/this/tree\n0::/\n"), ENOENT, true},
    {"SelfCgroupWithoutMemoryController", Target::kSelfCgroup, text("3:cpu,cpuacct:/\n0::/\n"), kSoundReading, true},

    // /proc/self/mountinfo
    {"MountinfoEmpty", Target::kMountinfo, text(""), EINVAL},
    // A line about no known file system is passed over; the group below the
    // root then has no mount in sight, and its limit is unknown.
    {"MountinfoJunk", Target::kMountinfo, text("garbage\n"), ENOENT},
    {"MountinfoCgroupLineWithoutOptions", Target::kMountinfo, text("35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup\n"),
     EINVAL},
    {"MountinfoBadEscape", Target::kMountinfo,
     text("35 31 0:32 / /sys/fs/cgroup/mem\\07 rw,relatime - cgroup cgroup rw,memory\n"), EINVAL},
    // A cgroup namespace that sees the host's mount: its view starts above
    // the namespace root, where the group has no name.
    {"MountinfoViewAboveNamespace", Target::kMountinfo,
     mountinfo([](auto& t) { return withCgroupMountRoots(t, "/../.."); }), ENOENT, true},
    // A group below the root that no mount shows (a chroot, a sandbox): no
    // reading rather than the host's counts.
    {"MountinfoWithoutCgroupMounts", Target::kMountinfo,
     mountinfo([](auto& t) { return withCgroupMountRoots(t, ""); }), ENOENT, true},
    // An empty mount source elsewhere in the table (mount -t tmpfs '' /x).
    {"MountinfoEmptyMountSource", Target::kMountinfo,
     mountinfo([](auto& t) { return "40 22 0:50 / /x rw,relatime shared:30 - tmpfs  rw,size=1024k\n" + t; }),
     kSoundReading},

    // The test cgroup's memory.limit_in_bytes
    {"LimitMax", Target::kCgroupLimit, text("max\n"), EINVAL},
    {"LimitJunk", Target::kCgroupLimit, text("lots\n"), EINVAL},
    {"LimitEmpty", Target::kCgroupLimit, text(""), EINVAL},
    {"LimitNegative", Target::kCgroupLimit, text("-1\n"), EINVAL},
    {"LimitPast64Bits", Target::kCgroupLimit, text("18446744073709551616\n"), EINVAL},
    {"LimitTwoLines", Target::kCgroupLimit, text("268435456\n268435456\n"), EINVAL},
    {"LimitEndless", Target::kCgroupLimit, nullptr, EFBIG, false, Fixture::kEndless},
    {"LimitUnreadable", Target::kCgroupLimit, nullptr, EACCES, false, Fixture::kUnreadable},
    {"LimitNone", Target::kCgroupLimit, text("9223372036854771712\n"), kSoundReading, true},
    {"LimitBelowUsage", Target::kCgroupLimit, text("4096\n"), kSoundReading},

    // The test cgroup's memory.usage_in_bytes
    {"UsageMax", Target::kCgroupUsage, text("max\n"), EINVAL},
    {"UsageJunk", Target::kCgroupUsage, text("0x1000\n"), EINVAL},
    {"UsageEmpty", Target::kCgroupUsage, text(""), EINVAL},
    {"UsageAbsurd", Target::kCgroupUsage, text("4611686018427387904\n"), EINVAL},
    {"UsageAboveLimit", Target::kCgroupUsage, text("1073741824\n"), kSoundReading},

    // The test cgroup's memory.stat
    {"StatEmpty", Target::kCgroupStat, text(""), EINVAL},
    {"StatJunk", Target::kCgroupStat, text("cache\n"), EINVAL},
    {"StatMissingInactiveFile", Target::kCgroupStat,
     cgroupStat([](auto& t) { return removeLine(t, "total_inactive_file "); }), EINVAL},
    {"StatRepeatedLine", Target::kCgroupStat,
     cgroupStat([](auto& t) { return duplicateLine(t, "total_inactive_file "); }), EINVAL},
    {"StatAbsurdValue", Target::kCgroupStat,
     cgroupStat([](auto& t) { return replaceLine(t, "total_inactive_file ", "total_inactive_file 4611686018427387904"); }),
     EINVAL},
    {"StatVersion2Names", Target::kCgroupStat,
     text("anon 0\nfile 0\nactive_anon 0\ninactive_anon 0\nactive_file 0\ninactive_file 0\nunevictable 0\n"
          "file_dirty 0\nfile_writeback 0\n"),
     EINVAL},
    {"StatEndless", Target::kCgroupStat, nullptr, EFBIG, false, Fixture::kEndless},
    {"StatUnreadable", Target::kCgroupStat, nullptr, EACCES, false, Fixture::kUnreadable},
    {"UsageUnreadable", Target::kCgroupUsage, nullptr, EACCES, false, Fixture::kUnreadable},
    {"StatLive", Target::kCgroupStat, cgroupStat([](auto& t) { return t; }), kSoundReading},
};

std::string targetPath(Target target, const test_support::MemoryCgroup& group) {
    switch (target) {
        case Target::kMeminfo: return "/proc/meminfo";
        case Target::kZoneinfo: return "/proc/zoneinfo";
        // Bound by the child itself, so "self" is the process that then runs ramsweep.
        case Target::kSelfCgroup: return "/proc/self/cgroup";
        case Target::kMountinfo: return "/proc/self/mountinfo";
        case Target::kCgroupLimit: return group.path() + "/memory.limit_in_bytes";
        case Target::kCgroupUsage: return group.path() + "/memory.usage_in_bytes";
        case Target::kCgroupStat: return group.path() + "/memory.stat";
    }
    return "";
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BadInputCase& badInput, std::ostream* out) {
    *out << badInput.name;
}

class BadInput : public StagedInstallSuite<BadInputCase> {};

TEST_P(BadInput, FailsWithTheCodeOrReadsSoundly) {
    const BadInputCase& badInput = GetParam();
    MEMORY_CGROUP_OR_SKIP(group, kLimitBytes);
    if (group->version() != test_support::MemoryCgroup::Version::v1 && badInput.target >= Target::kCgroupLimit) {
        GTEST_SKIP() << "the cgroup fixtures are written for cgroup v1 file names";
    }
    ASSERT_TRUE(install_ != nullptr && install_->valid());

    const LiveFiles live{readWholeFile("/proc/meminfo"), readWholeFile("/proc/zoneinfo"),
                         readWholeFile(group->path() + "/memory.stat"), readWholeFile("/proc/self/mountinfo")};
    ScratchFolder scratch;
    std::string fixture;
    switch (badInput.fixture) {
        case Fixture::kText: fixture = scratch.write("fixture", badInput.content(live)); break;
        case Fixture::kEndless: fixture = "/dev/zero"; break;
        case Fixture::kUnreadable:
            fixture = scratch.write("fixture", "");
            ASSERT_EQ(::chmod(fixture.c_str(), 0), 0);
            break;
    }
    ASSERT_FALSE(fixture.empty());

    ChildSpec spec;
    spec.executable = install_->executable();
    spec.cgroupProcsFile = group->procsFile();
    spec.bindMounts = {{fixture, targetPath(badInput.target, *group)}};
    spec.runAsNobody = badInput.fixture == Fixture::kUnreadable;
    if (badInput.smallHostMeminfo) {
        spec.bindMounts.push_back({scratch.write("meminfo", smallHostMeminfo(live.meminfo)), "/proc/meminfo"});
    }
    const ProcessOutcome outcome = runChild(spec);

    ASSERT_EQ(outcome.setupError, "");
    if (badInput.snapshotErrorCode == kSoundReading) {
        EXPECT_TRUE(outcome.exited && outcome.exitCode == 0) << describe(outcome);
        EXPECT_TRUE(logLinesMatch(outcome, {}));
    } else {
        const std::string line =
            R"(\[GetPhysMemoryInfo\] get host statics fail: )" + std::to_string(badInput.snapshotErrorCode);
        EXPECT_TRUE(outcome.exited && outcome.exitCode == 255) << describe(outcome);
        EXPECT_TRUE(logLinesMatch(outcome, {line, line}));
    }
    const auto oomKills = group->oomKillCount();
    EXPECT_EQ(oomKills, 0u);
    reportCampaignRun("bad-kernel-files", outcome, oomKills.value_or(0), 0);
}

// The shared meminfo junk, each expected to fail the snapshot with EINVAL,
// then the table above.
std::vector<BadInputCase> badInputCases() {
    std::vector<BadInputCase> cases;
    for (const test_support::MeminfoJunk& junk : test_support::meminfoJunk()) {
        cases.push_back({junk.name, Target::kMeminfo, meminfo(junk.edit), EINVAL});
    }
    cases.insert(cases.end(), std::begin(kBadInputCases), std::end(kBadInputCases));
    return cases;
}

INSTANTIATE_TEST_SUITE_P(KernelFiles, BadInput, ::testing::ValuesIn(badInputCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
