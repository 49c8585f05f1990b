// Finding the limiting group in every layout a container runtime makes, over
// fixture trees: /proc/self/cgroup and /proc/self/mountinfo of real machines
// and containers, and the cgroup files under the mount points they name. And
// on this kernel, as root, the layouts a fixture cannot prove: a group's path
// covered by a mount, and a cgroup namespace under a limited parent.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cgroup_child.h"
#include "memory/cgroup_discovery.h"
#include "fixture_files.h"
#include "skip.h"

namespace {

using namespace linux_test;
using platform::memory::CgroupDiscovery;
using platform::memory::CgroupFinding;
using platform::memory::CgroupLimitSource;
using platform::memory::CgroupVersion;
using Files = std::vector<std::pair<std::string, std::string>>;

// The kernel's "no limit" in cgroup v1 is a number, not a word: 2^63 - 4096, the largest signed
// 64-bit value rounded down to a 4 KiB page. v2 writes "max" instead, so the two versions need
// different fixtures for the same state.
const std::string kNoLimitV1 = "9223372036854771712\n";

// A group directory: every cgroup has cgroup.procs; the other files as given.
void addGroup(Files& files, const std::string& dir, Files groupFiles) {
    // Written even for a group with no other files, because the file's presence is what makes a
    // fixture directory pass as a cgroup. Its text is empty, since these tests need the file to
    // exist and not a list of processes.
    files.emplace_back(dir + "/cgroup.procs", "");
    // groupFiles is the function's own copy, so its texts can be moved out. A caller that passes a
    // named vector keeps its contents.
    for (auto& [name, text] : groupFiles) {
        files.emplace_back(dir + "/" + name, std::move(text));
    }
}

Files v1Limited(const std::string& limit, const std::string& usage) {
    // memory.stat has to stay the last entry: v1UnderALimit edits it through files.back().
    return {{"memory.limit_in_bytes", limit},
            {"memory.usage_in_bytes", usage},
            {"memory.stat", fixtureText("memory_stat.v1")}};
}

// A v2 group with memory.max and memory.high ("max" for none).
Files v2Limited(const std::string& max, const std::string& high, const std::string& current = "104857600\n") {
    // The swap and protection files are left out. Tests that need memory.swap.max or memory.min
    // append them, and every other v2 case thereby also covers a kernel without those files.
    return {{"memory.max", max},
            {"memory.high", high},
            {"memory.current", current},
            {"memory.stat", fixtureText("memory_stat.v2")}};
}

// One fixture tree and the finding expected from it. Cases are initialised by position, so a field
// added anywhere but at the end shifts the values of the ones after it. The files are passed empty
// and filled in afterwards, because addGroup appends to an existing vector.
struct DiscoveryCase {
    const char* why;
    Files files;
    CgroupFinding finding;
    std::string groupDirectory;  // below the fixture root; "" when not found
    std::string limitingPath;    // below the fixture root; "" when none
    // Compared only when a limiting group was found, so cases without one leave this and source at
    // their defaults. The default source is v1's own limit file, which means a limited v2 case has
    // to name memoryMax or memoryHigh itself.
    std::uint64_t limitBytes = 0;
    CgroupLimitSource source = CgroupLimitSource::limitInBytes;
    // True when groups above the top of the mount exist or may exist but cannot be read. It is not
    // compared for the findings that give no reading.
    bool parentsHidden = false;
};

// A v1 group's files with the memory.stat of a group whose ancestors' least
// limit (hierarchical_memory_limit) is hierarchicalLimit.
Files v1UnderALimit(const std::string& limit, const std::string& usage, const std::string& hierarchicalLimit) {
    // The group's own limit and the one its memory.stat reports are set apart from each other, so
    // a case can make either the smaller.
    Files files = v1Limited(limit, usage);
    // The limit comes with the newline a limit file ends with, and substr drops it: "268435456\n"
    // becomes the line "hierarchical_memory_limit 268435456". A limit passed without its newline
    // would lose its last digit.
    files.back().second =
        replaceLine(fixtureText("memory_stat.v1"), "hierarchical_memory_limit ",
                    "hierarchical_memory_limit " + hierarchicalLimit.substr(0, hierarchicalLimit.size() - 1));
    return files;
}

// A cgroup namespace other than the kernel's initial one: proc/self/ns/cgroup
// is there, and not the initial namespace's inode.
const std::pair<std::string, std::string> kOwnCgroupNamespace{"proc/self/ns/cgroup", ""};

// Builds the table that two tests share, one checking the finding and the other its description.
// Keep proc/self/cgroup as the first file and proc/self/mountinfo as the second: the description
// test reads files[0] to tell v2 from v1 and files[1] to tell which mount covers a group.
std::vector<DiscoveryCase> layouts() {
    std::vector<DiscoveryCase> cases;
    const std::string v1Self = fixtureText("self_cgroup.v1");
    // Has to agree with the memory group's path in the self_cgroup.v1 fixture, as v2Session has to
    // agree with self_cgroup.v2. The discovery derives the directory from the fixture, and the
    // case compares it with this constant.
    const std::string v1Group = "sys/fs/cgroup/memory/process_api/e02a9a5b2753641030d2179cfa1c1536";
    const std::string v2Session = "sys/fs/cgroup/user.slice/user-1000.slice/session-3.scope";
    const std::string v2Controllers = "cpuset cpu io memory hugetlb pids rdma misc\n";

    {
        // Both ancestors are there with the no-limit number, so the walk upward has to treat it as
        // no limit and keep the group's own 1 GiB.
        DiscoveryCase c{"v1 on a hybrid host: the group's own limit",
                        {},
                        CgroupFinding::limited,
                        v1Group,
                        v1Group,
                        1073741824};
        c.files = {{"proc/self/cgroup", v1Self}, {"proc/self/mountinfo", fixtureText("mountinfo.v1")}};
        addGroup(c.files, "sys/fs/cgroup/memory", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, "sys/fs/cgroup/memory/process_api", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, v1Group, v1Limited("1073741824\n", "268435456\n"));
        cases.push_back(std::move(c));
    }
    {
        // The process's path is "/", but that is relative to its namespace, while the mount shows
        // the host's tree. Taking "/" as the mount root would report the host's root group as the
        // process's own, so no group may be named.
        DiscoveryCase c{"v1 in a new cgroup namespace that sees the host's mount: no reading",
                        {},
                        CgroupFinding::viewAboveNamespace,
                        "",
                        ""};
        // Each line is hierarchy number, controllers, path. The memory line puts the controller on
        // v1, and the "0::" line is the v2 hierarchy, which exists beside it on a hybrid host.
        c.files = {{"proc/self/cgroup", "4:memory:/\n0::/\n"},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v1-cgroupns-host-view")}};
        addGroup(c.files, "sys/fs/cgroup/memory", {{"memory.limit_in_bytes", kNoLimitV1}});
        cases.push_back(std::move(c));
    }
    {
        // The path in proc/self/cgroup is the host's, and the mount's root field names that same
        // group. What remains of the path below the mount is empty, so the group's directory is
        // the mount point itself.
        DiscoveryCase c{"v1 container without a cgroup namespace: the mount shows its own group",
                        {},
                        CgroupFinding::limited,
                        "sys/fs/cgroup/memory",
                        "sys/fs/cgroup/memory",
                        536870912};
        c.files = {{"proc/self/cgroup", fixtureText("self_cgroup.v1-docker")},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v1-docker")}};
        addGroup(c.files, "sys/fs/cgroup/memory", v1Limited("536870912\n", "268435456\n"));
        // The mount starts at the container's group, so whatever lies above it on the host cannot
        // be read.
        c.parentsHidden = true;
        cases.push_back(std::move(c));
    }
    {
        // The group's own limit is 512 MiB and its memory.stat reports 256 MiB from above, so the
        // smaller, 268435456, has to win. The path stays the visible group, because the parent
        // that sets the limit has no directory here; only the source tells the two apart.
        DiscoveryCase c{"v1 container without a cgroup namespace, under a parent it cannot see whose limit is lower",
                        {},
                        CgroupFinding::limited,
                        "sys/fs/cgroup/memory",
                        "sys/fs/cgroup/memory",
                        268435456,
                        CgroupLimitSource::hierarchicalLimit,
                        true};
        c.files = {{"proc/self/cgroup", fixtureText("self_cgroup.v1-docker")},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v1-docker")}};
        addGroup(c.files, "sys/fs/cgroup/memory", v1UnderALimit("536870912\n", "104857600\n", "268435456\n"));
        cases.push_back(std::move(c));
    }
    {
        // Neither visible group has a limit of its own and both report the same 1 GiB from above.
        // The expected group is the mount root and not job: it is the nearest one in sight to the
        // hidden parent, and its usage of 100 MiB covers more of what counts against that parent
        // than job's 1 MiB.
        DiscoveryCase c{"v1 in a cgroup namespace with its own mount, under a hidden 1 GiB parent",
                        {},
                        CgroupFinding::limited,
                        "sys/fs/cgroup/memory/job",
                        "sys/fs/cgroup/memory",
                        1073741824,
                        CgroupLimitSource::hierarchicalLimit,
                        true};
        // The mount's root field is "/", just as it would be for the whole hierarchy.
        // kOwnCgroupNamespace is what tells that this "/" is the namespace's root, with groups
        // possibly above it.
        c.files = {{"proc/self/cgroup", "4:memory:/job\n0::/\n"},
                   {"proc/self/mountinfo", "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
                   kOwnCgroupNamespace};
        addGroup(c.files, "sys/fs/cgroup/memory", v1UnderALimit(kNoLimitV1, "104857600\n", "1073741824\n"));
        addGroup(c.files, "sys/fs/cgroup/memory/job", v1UnderALimit(kNoLimitV1, "1048576\n", "1073741824\n"));
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"v1 in a cgroup namespace with its own mount, no limit up to the hierarchy's root",
                        {},
                        CgroupFinding::unlimited,
                        "sys/fs/cgroup/memory",
                        ""};
        // Hidden parents do not make the v1 answer doubtful: memory.stat carries the least limit
        // of the ancestors, so a limit above would show there. The description test therefore does
        // not expect "unknown" for this case.
        c.parentsHidden = true;
        c.files = {{"proc/self/cgroup", "4:memory:/\n0::/\n"},
                   {"proc/self/mountinfo", "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
                   kOwnCgroupNamespace};
        addGroup(c.files, "sys/fs/cgroup/memory", v1Limited(kNoLimitV1, "104857600\n"));
        cases.push_back(std::move(c));
    }
    {
        // The v2 counterpart of the case before. v2 has no file that reports an ancestor's limit,
        // so "max" at the mount root says nothing of the groups above it. The finding is still
        // unlimited, and parentsHidden carries the doubt.
        DiscoveryCase c{"v2 in a cgroup namespace with its own mount, nothing in sight limits: the limit is unknown",
                        {},
                        CgroupFinding::unlimited,
                        "sys/fs/cgroup",
                        ""};
        c.parentsHidden = true;
        c.files = {{"proc/self/cgroup", "0::/\n"},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v2-container")},
                   kOwnCgroupNamespace};
        addGroup(c.files, "sys/fs/cgroup", v2Limited("max\n", "max\n"));
        // Added separately because v2Limited does not include it. The list has to name memory, or
        // the mount counts as one without a memory controller.
        c.files.emplace_back("sys/fs/cgroup/cgroup.controllers", "cpu io memory pids\n");
        cases.push_back(std::move(c));
    }
    {
        // These files differ from the later case of a v2 root group without a cgroup2 mount only
        // by kOwnCgroupNamespace. There "/" is the real root, which has no limit, and the host's
        // counts hold; here "/" may be a limited group, so the discovery has to refuse.
        DiscoveryCase c{"the root of a cgroup namespace of its own, and no mount of the controller: no reading",
                        {},
                        CgroupFinding::groupNotMounted,
                        "",
                        ""};
        c.files = {{"proc/self/cgroup", "0::/\n"},
                   {"proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"},
                   kOwnCgroupNamespace};
        cases.push_back(std::move(c));
    }
    {
        // The later mount has the controller's device but a different root, /process_api/other.
        // The files found at the path would read as a valid 8 GiB limit, so nothing but mountinfo
        // shows that they belong to another group.
        DiscoveryCase c{"v1: another group's directory bound over the group's path later: no reading",
                        {},
                        CgroupFinding::groupDirectoryMissing,
                        v1Group,
                        ""};
        // The extra line goes after the fixture's lines because a later mount covers an earlier
        // one. The description test looks for " 0:32 /process_api/other " in this text to choose
        // the message it expects, so the two have to change together.
        c.files = {{"proc/self/cgroup", v1Self},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v1") + "90 35 0:32 /process_api/other /" + v1Group +
                                               " rw,relatime - cgroup cgroup rw,memory\n"}};
        addGroup(c.files, "sys/fs/cgroup/memory", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, "sys/fs/cgroup/memory/process_api", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, v1Group, v1Limited("8589934592\n", "268435456\n"));
        cases.push_back(std::move(c));
    }
    {
        // The covering mount is on /sys/fs/cgroup, a parent directory of the group's path and not
        // the path itself, so comparing mount points with the group's directory alone would miss
        // it. The group's files stay in the fixture with a plausible 1 GiB to catch that.
        DiscoveryCase c{"a tmpfs mounted over the cgroup tree after the controller's mount: no reading",
                        {},
                        CgroupFinding::groupDirectoryMissing,
                        v1Group,
                        ""};
        // The description test recognises this case by the ending "tmpfs rw\n" of its mountinfo,
        // so the tmpfs line has to remain last.
        c.files = {
            {"proc/self/cgroup", v1Self},
            {"proc/self/mountinfo", fixtureText("mountinfo.v1") + "90 22 0:90 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"}};
        addGroup(c.files, "sys/fs/cgroup/memory", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, "sys/fs/cgroup/memory/process_api", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, v1Group, v1Limited("1073741824\n", "268435456\n"));
        cases.push_back(std::move(c));
    }
    {
        // The opposite of the covered case: the later mount's root is the process's own group, so
        // the path still shows the right files and the 1 GiB stands. Refusing every later mount on
        // the path would fail here.
        DiscoveryCase c{"v1: the group's own directory bound over itself: still the group",
                        {},
                        CgroupFinding::limited,
                        v1Group,
                        v1Group,
                        1073741824};
        c.files = {{"proc/self/cgroup", v1Self},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v1") +
                                               "90 35 0:32 /process_api/e02a9a5b2753641030d2179cfa1c1536 /" + v1Group +
                                               " rw,relatime - cgroup cgroup rw,memory\n"}};
        addGroup(c.files, "sys/fs/cgroup/memory", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, "sys/fs/cgroup/memory/process_api", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, v1Group, v1Limited("1073741824\n", "268435456\n"));
        cases.push_back(std::move(c));
    }
    {
        // The mount works and has a 512 MiB limit, but /docker/0000aaaa is not below the mount's
        // root, so that limit belongs to some other group and must not be taken for the process's.
        DiscoveryCase c{"v1 container whose group is not in the mounted part of the tree: no reading",
                        {},
                        CgroupFinding::notUnderAnyMount,
                        "",
                        ""};
        c.files = {{"proc/self/cgroup", "9:memory:/docker/0000aaaa\n"},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v1-docker")}};
        addGroup(c.files, "sys/fs/cgroup/memory", v1Limited("536870912\n", "268435456\n"));
        cases.push_back(std::move(c));
    }
    {
        // Four limits compete along the path: user.slice has 4 GiB as memory.max and 1 GiB as
        // memory.high, user-1000.slice has 2 GiB, and the session has none. The least is the 1
        // GiB, so both the ancestor and the file that sets it have to be reported.
        DiscoveryCase c{"pure v2: the tightest of the ancestors, set by memory.high",
                        {},
                        CgroupFinding::limited,
                        v2Session,
                        "sys/fs/cgroup/user.slice",
                        1073741824,
                        CgroupLimitSource::memoryHigh};
        c.files = {{"proc/self/cgroup", fixtureText("self_cgroup.v2")},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v2")}};
        // The hierarchy's root gets no memory.max, as on a real v2 system, so the walk has to pass
        // a group without limit files and not fail on it.
        addGroup(c.files, "sys/fs/cgroup", {{"cgroup.controllers", v2Controllers}});
        addGroup(c.files, "sys/fs/cgroup/user.slice", v2Limited("4294967296\n", "1073741824\n"));
        addGroup(c.files, "sys/fs/cgroup/user.slice/user-1000.slice", v2Limited("2147483648\n", "max\n"));
        addGroup(c.files, v2Session, v2Limited("max\n", "max\n"));
        cases.push_back(std::move(c));
    }
    {
        // Both files of one group hold a number, 768 MiB and 1 GiB. With the case before, this
        // shows that the smaller is taken, whichever file it is in.
        DiscoveryCase c{"pure v2: memory.max below memory.high",
                        {},
                        CgroupFinding::limited,
                        v2Session,
                        v2Session,
                        805306368,
                        CgroupLimitSource::memoryMax};
        c.files = {{"proc/self/cgroup", fixtureText("self_cgroup.v2")},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v2")}};
        addGroup(c.files, "sys/fs/cgroup", {{"cgroup.controllers", v2Controllers}});
        addGroup(c.files, "sys/fs/cgroup/user.slice", v2Limited("max\n", "max\n"));
        addGroup(c.files, "sys/fs/cgroup/user.slice/user-1000.slice", v2Limited("max\n", "max\n"));
        addGroup(c.files, v2Session, v2Limited("805306368\n", "1073741824\n"));
        cases.push_back(std::move(c));
    }
    {
        // systemd 254 and later, under ProtectControlGroups=, bind-mount the
        // unit's memory.pressure file over itself: a cgroup2 mount whose
        // mount point is a file, which shows no tree at all.
        DiscoveryCase c{"pure v2 beside a cgroup2 mount of a single file",
                        {},
                        CgroupFinding::limited,
                        v2Session,
                        v2Session,
                        805306368,
                        CgroupLimitSource::memoryMax};
        std::string pressure = "/";
        pressure += v2Session.substr(std::string("sys/fs/cgroup").size());
        pressure += "/memory.pressure";
        // The extra mount is of type cgroup2 and lies deeper than the real one. If it were taken
        // for a view of the tree, the group would be sought below a file; the result has to equal
        // that of the case before.
        c.files = {{"proc/self/cgroup", fixtureText("self_cgroup.v2")},
                   {"proc/self/mountinfo",
                    fixtureText("mountinfo.v2") + "1200 30 0:27 " + pressure + " /sys/fs/cgroup" + pressure +
                        " ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw,nsdelegate,memory_recursiveprot\n"}};
        addGroup(c.files, "sys/fs/cgroup", {{"cgroup.controllers", v2Controllers}});
        addGroup(c.files, "sys/fs/cgroup/user.slice", v2Limited("max\n", "max\n"));
        addGroup(c.files, "sys/fs/cgroup/user.slice/user-1000.slice", v2Limited("max\n", "max\n"));
        Files own = v2Limited("805306368\n", "1073741824\n");
        // The file is in the tree so that the extra mount's target exists as a file and not as a
        // missing path.
        own.emplace_back("memory.pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
        addGroup(c.files, v2Session, std::move(own));
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"pure v2 without a limit: the host's counts", {}, CgroupFinding::unlimited, v2Session, ""};
        c.files = {{"proc/self/cgroup", fixtureText("self_cgroup.v2")},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v2")}};
        addGroup(c.files, "sys/fs/cgroup", {{"cgroup.controllers", v2Controllers}});
        // The parent does not pass memory down: the session has no memory files.
        addGroup(c.files, "sys/fs/cgroup/user.slice", v2Limited("max\n", "max\n"));
        // Only cgroup.procs is written here and in the session. A missing memory.max then means
        // that the group sets no limit; it is not an error.
        addGroup(c.files, "sys/fs/cgroup/user.slice/user-1000.slice", {});
        addGroup(c.files, v2Session, {});
        cases.push_back(std::move(c));
    }
    {
        // The limit is on the mount root itself. In a container that directory is an ordinary
        // group with limit files, so the walk has to include the top of the mount and not stop
        // below it.
        DiscoveryCase c{"v2 container with its own cgroup namespace and mount: the limit at the mount root",
                        {},
                        CgroupFinding::limited,
                        "sys/fs/cgroup",
                        "sys/fs/cgroup",
                        268435456,
                        CgroupLimitSource::memoryMax};
        c.files = {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", fixtureText("mountinfo.v2-container")}};
        addGroup(c.files, "sys/fs/cgroup", v2Limited("268435456\n", "max\n"));
        c.files.emplace_back("sys/fs/cgroup/cgroup.controllers", "cpu io memory pids\n");
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"v2 in a new cgroup namespace that sees the whole tree: no reading",
                        {},
                        CgroupFinding::viewAboveNamespace,
                        "",
                        ""};
        // The mount's root field is "/../..", the kernel's way of writing a directory two levels
        // above the reader's namespace root. The process's "/" is therefore somewhere below the
        // mount point, at a path that cannot be known.
        c.files = {{"proc/self/cgroup", "0::/\n"},
                   {"proc/self/mountinfo",
                    "32 22 0:28 /../.. /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
                    "rw,nsdelegate,memory_recursiveprot\n"}};
        addGroup(c.files, "sys/fs/cgroup", {{"cgroup.controllers", v2Controllers}});
        cases.push_back(std::move(c));
    }
    {
        // The mount listed first has its root at the process's own group and shows no limit. The
        // one after it shows the whole tree, with 512 MiB on box. Taking the first match would
        // report unlimited, so the mount that shows more ancestors has to win.
        DiscoveryCase c{"v2 on hybrid's unified mount, two mounts of the tree: the one that shows more ancestors",
                        {},
                        CgroupFinding::limited,
                        "sys/fs/cgroup/unified/box/inner",
                        "sys/fs/cgroup/unified/box",
                        536870912,
                        CgroupLimitSource::memoryMax};
        c.files = {{"proc/self/cgroup", "0::/box/inner\n"},
                   {"proc/self/mountinfo",
                    "41 31 0:38 /box/inner /mnt/own rw - cgroup2 cgroup2 rw\n"
                    "42 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"}};
        addGroup(c.files, "mnt/own", v2Limited("max\n", "max\n"));
        c.files.emplace_back("mnt/own/cgroup.controllers", "memory\n");
        addGroup(c.files, "sys/fs/cgroup/unified", {{"cgroup.controllers", "memory\n"}});
        addGroup(c.files, "sys/fs/cgroup/unified/box", v2Limited("536870912\n", "max\n"));
        addGroup(c.files, "sys/fs/cgroup/unified/box/inner", v2Limited("max\n", "max\n"));
        cases.push_back(std::move(c));
    }
    {
        // The cgroup2 mount is there, but cgroup.controllers lists no memory, so no group in this
        // tree can limit memory. That is an answer and not a failure: error stays 0.
        DiscoveryCase c{
            "v2 mounted, memory not on offer there: the host's counts", {}, CgroupFinding::noMemoryController, "", ""};
        c.files = {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", fixtureText("mountinfo.v2-container")}};
        addGroup(c.files, "sys/fs/cgroup", {{"cgroup.controllers", "cpu pids\n"}});
        cases.push_back(std::move(c));
    }
    {
        // Finding no mount is harmless here because the process is in the root group, which has no
        // limit to miss. The next case has the same mounts but a group below the root, where a
        // limit could exist unseen, and so gives no reading.
        DiscoveryCase c{"a root v1 memory group and no memory mount: the host's counts",
                        {},
                        CgroupFinding::noMemoryController,
                        "",
                        ""};
        c.files = {{"proc/self/cgroup", "4:memory:/\n0::/\n"},
                   {"proc/self/mountinfo", fixtureText("mountinfo.v2-container")}};
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"a v1 memory group below the root and no mount shows it (a chroot): no reading",
                        {},
                        CgroupFinding::groupNotMounted,
                        "",
                        ""};
        c.files = {{"proc/self/cgroup", v1Self}, {"proc/self/mountinfo", fixtureText("mountinfo.v2-container")}};
        cases.push_back(std::move(c));
    }
    {
        // The same rule for v2: the path /user.slice/box proves that there is a group, and with
        // nothing mounted its limit cannot be read. Falling back to the host's counts could
        // overstate the memory available.
        DiscoveryCase c{"a v2 group below the root and no cgroup2 mount at all (a sandbox): no reading",
                        {},
                        CgroupFinding::groupNotMounted,
                        "",
                        ""};
        c.files = {{"proc/self/cgroup", "0::/user.slice/box\n"},
                   {"proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}};
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"a v2 root group and no cgroup2 mount: the host's counts",
                        {},
                        CgroupFinding::noMemoryController,
                        "",
                        ""};
        c.files = {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}};
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"an empty mount source elsewhere in the table",
                        {},
                        CgroupFinding::limited,
                        "cg/box",
                        "cg/box",
                        536870912,
                        CgroupLimitSource::memoryMax};
        // The two spaces after "- tmpfs" are an empty source field. A parser that merges runs of
        // spaces would take the options for the source and find the options missing, and a cgroup2
        // line without options is an error in FailsWithTheCauseOfABadFile.
        c.files = {{"proc/self/cgroup", "0::/box\n"},
                   {"proc/self/mountinfo",
                    "40 22 0:50 / /x rw,relatime shared:30 - tmpfs  rw,size=1024k\n"
                    "32 22 0:28 / /cg rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"}};
        addGroup(c.files, "cg", {{"cgroup.controllers", "memory\n"}});
        addGroup(c.files, "cg/box", v2Limited("536870912\n", "max\n"));
        cases.push_back(std::move(c));
    }
    {
        // Without this file the kernel offers no cgroups at all, which is a clean answer with
        // error 0. A missing mountinfo beside an existing proc/self/cgroup is an error instead.
        DiscoveryCase c{"no /proc/self/cgroup: the host's counts", {}, CgroupFinding::noCgroups, "", ""};
        c.files = {{"proc/self/mountinfo", fixtureText("mountinfo.v1")}};
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"the mapped directory is not a cgroup (gone, or mounted over): no reading",
                        {},
                        CgroupFinding::groupDirectoryMissing,
                        v1Group,
                        ""};
        // No later mount covers the path; the directory is just not in the tree. The description
        // must then say that it is not a cgroup directory and name no covering mount.
        c.files = {{"proc/self/cgroup", v1Self}, {"proc/self/mountinfo", fixtureText("mountinfo.v1")}};
        addGroup(c.files, "sys/fs/cgroup/memory", {{"memory.limit_in_bytes", kNoLimitV1}});
        cases.push_back(std::move(c));
    }
    {
        DiscoveryCase c{"a mount point with an escaped space",
                        {},
                        CgroupFinding::limited,
                        "mnt/cgroup memory/box",
                        "mnt/cgroup memory/box",
                        536870912};
        // mountinfo separates its fields with spaces, so the kernel writes a space within a path
        // as \040, octal for 32. The path has to be decoded after the line is split, or the mount
        // point would break in two or name no directory.
        c.files = {{"proc/self/cgroup", "4:memory:/box\n"},
                   {"proc/self/mountinfo", "35 31 0:32 / /mnt/cgroup\\040memory rw - cgroup cgroup rw,memory\n"}};
        addGroup(c.files, "mnt/cgroup memory", {{"memory.limit_in_bytes", kNoLimitV1}});
        addGroup(c.files, "mnt/cgroup memory/box", v1Limited("536870912\n", "1048576\n"));
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(CgroupDiscovery, FindsTheLimitingGroupInEveryLayoutOrFailsClosed) {
    for (const DiscoveryCase& c : layouts()) {
        SCOPED_TRACE(c.why);
        // A new tree for each case, so that no file of one layout is left for the next to find.
        FixtureTree tree;
        for (const auto& [path, text] : c.files) {
            tree.write(path, text);
        }
        inTheInitialCgroupNamespace(tree);
        const CgroupDiscovery found = platform::memory::discoverMemoryCgroup(tree.root(), tree.root());
        EXPECT_EQ(found.finding, c.finding) << describeDiscovery(found);
        // The four findings that name no limit because the group could not be seen. They carry
        // ENOENT, while "no limit", "no controller" and "no cgroups" are answers and carry 0. A
        // new finding that gives no reading has to be added here.
        const bool failure = c.finding == CgroupFinding::viewAboveNamespace ||
                             c.finding == CgroupFinding::notUnderAnyMount ||
                             c.finding == CgroupFinding::groupNotMounted ||
                             c.finding == CgroupFinding::groupDirectoryMissing;
        EXPECT_EQ(found.error, failure ? ENOENT : 0);
        // For groupDirectoryMissing the expected directory is set although there is no reading:
        // the path was worked out, and the message needs it.
        if (!c.groupDirectory.empty()) {
            EXPECT_EQ(found.groupDirectory, tree.root() + "/" + c.groupDirectory);
        }
        // Presence and absence are both checked: a limiting group has to be reported exactly when
        // the case names one. The mismatch ends the test, since the comparisons below would have
        // nothing to compare.
        ASSERT_EQ(found.limiting.has_value(), !c.limitingPath.empty());
        if (found.limiting) {
            EXPECT_EQ(found.limiting->path, tree.root() + "/" + c.limitingPath);
            EXPECT_EQ(found.limiting->limitBytes, c.limitBytes);
            EXPECT_EQ(found.limiting->limitSource, c.source);
        }
        // When the group could not be located, nothing is claimed about its parents, so the flag
        // is left unchecked.
        if (!failure) {
            EXPECT_EQ(found.parentsHidden, c.parentsHidden);
        }
        EXPECT_FALSE(describeDiscovery(found).empty());
    }
}

// The line a person reads (ramsweep-plan prints it): which file set the limit,
// or why no group could be named.
TEST(CgroupDiscovery, SaysHowTheGroupWasFoundOrWhyNot) {
    for (const DiscoveryCase& c : layouts()) {
        FixtureTree tree;
        for (const auto& [path, text] : c.files) {
            tree.write(path, text);
        }
        inTheInitialCgroupNamespace(tree);
        const std::string line = describeDiscovery(platform::memory::discoverMemoryCgroup(tree.root(), tree.root()));
        SCOPED_TRACE(std::string(c.why) + ": " + line);
        switch (c.finding) {
            // The number, the directory and the file have to appear as one phrase. In the first
            // layout that is "1073741824 bytes by", the tree's root, the group's path and
            // "/memory.limit_in_bytes". A limit from a hidden parent is credited to memory.stat,
            // the file it was read from.
            case CgroupFinding::limited:
                EXPECT_NE(
                    line.find(std::to_string(c.limitBytes) + " bytes by " + tree.root() + "/" + c.limitingPath + "/" +
                              (c.source == CgroupLimitSource::memoryHigh          ? "memory.high"
                               : c.source == CgroupLimitSource::memoryMax         ? "memory.max"
                               : c.source == CgroupLimitSource::hierarchicalLimit ? "memory.stat"
                                                                                  : "memory.limit_in_bytes")),
                    std::string::npos);
                // ramsweep-plan says which groups it could not see.
                EXPECT_EQ(line.find("hidden") != std::string::npos, c.parentsHidden);
                break;
            case CgroupFinding::viewAboveNamespace:
                EXPECT_NE(line.find("the cgroup namespace's view is above the mount root: group unknown"),
                          std::string::npos);
                break;
            case CgroupFinding::noMemoryController:
                EXPECT_NE(line.find("no memory controller mounted"), std::string::npos);
                break;
            case CgroupFinding::noCgroups:
                EXPECT_NE(line.find("the kernel has no cgroups"), std::string::npos);
                break;
            case CgroupFinding::unlimited:
                EXPECT_NE(line.find("no limit from " + tree.root() + "/" + c.groupDirectory + " up to the mount root"),
                          std::string::npos);
                // The word is searched for in the whole line, paths included, so no directory in
                // an unlimited or limited layout may contain "hidden".
                EXPECT_EQ(line.find("hidden") != std::string::npos, c.parentsHidden);
                // files[0] is proc/self/cgroup, and a first line starting with "0::" marks a v2
                // case. v1 with hidden parents starts with "4:memory:" and is passed over, because
                // its memory.stat has already ruled out a limit above.
                if (c.parentsHidden && c.files[0].second.starts_with("0::")) {
                    EXPECT_NE(line.find("a limit there is unknown"), std::string::npos);
                    EXPECT_NE(line.find(tree.root() + "/" + c.groupDirectory + "/memory.pressure"), std::string::npos);
                }
                break;
            // One finding has three causes: a tmpfs over the whole tree, another group bound over
            // the path, or no such directory. The case's own mountinfo text selects the message.
            // The comma ending the first two makes sure that the mount point named is the whole
            // one and not just the start of a longer path.
            case CgroupFinding::groupDirectoryMissing:
                EXPECT_NE(
                    line.find(c.files[1].second.ends_with("tmpfs rw\n") ? "covered by a later mount on /sys/fs/cgroup,"
                              : c.files[1].second.find(" 0:32 /process_api/other ") != std::string::npos
                                  ? "covered by a later mount on /" + c.groupDirectory + ","
                                  : "is not a cgroup directory"),
                    std::string::npos);
                EXPECT_NE(line.find("no reading"), std::string::npos);
                break;
            // In these layouts this takes notUnderAnyMount and groupNotMounted. A new finding
            // would also land here and be held to "no reading".
            default:
                EXPECT_NE(line.find("no reading"), std::string::npos);
                break;
        }
    }
}

// memory.swap.max less memory.swap.current, the least over the group and its
// ancestors, whichever of them sets the memory limit.
TEST(CgroupDiscovery, KeepsTheLeastSwapRoomOfTheGroupAndItsAncestors) {
    struct Case {
        const char* why;
        std::string parentSwapMax, parentSwapCurrent, childSwapMax, childSwapCurrent;
        // Empty means that no group in sight limits swap, which is different from 0, a limit that
        // is used up.
        std::optional<std::uint64_t> roomBytes;
    };
    // The parent's room is 104857600 - 41943040 = 62914560. In the third case the child's 20971520
    // - 4194304 = 16777216 is below the parent's 104857600 and wins. In the fourth, usage exceeds
    // the limit by 4 MiB, and the room has to stop at 0, as an unsigned subtraction would wrap to
    // a huge number.
    const Case cases[] = {
        {"no swap limit", "max\n", "0\n", "max\n", "0\n", std::nullopt},
        {"the parent's room", "104857600\n", "41943040\n", "max\n", "0\n", 62914560},
        {"the child's room is smaller", "104857600\n", "0\n", "20971520\n", "4194304\n", 16777216},
        {"used up beyond its limit", "max\n", "0\n", "4194304\n", "8388608\n", 0},
        {"no swap accounting: no files", "", "", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        Files files = {{"proc/self/cgroup", "0::/parent/child\n"},
                       {"proc/self/mountinfo", "32 22 0:28 / /cg rw - cgroup2 cgroup2 rw\n"},
                       {"cg/cgroup.controllers", "memory\n"}};
        addGroup(files, "cg", {});
        // The memory limit is on the parent in every case, so the limiting group is the parent
        // even when the swap room comes from the child.
        Files parent = v2Limited("1073741824\n", "max\n");
        Files child = v2Limited("max\n", "max\n");
        // An empty parentSwapMax stands for a kernel without swap accounting, so the files are
        // left out of both groups.
        if (!c.parentSwapMax.empty()) {
            parent.insert(parent.end(),
                          {{"memory.swap.max", c.parentSwapMax}, {"memory.swap.current", c.parentSwapCurrent}});
            child.insert(child.end(),
                         {{"memory.swap.max", c.childSwapMax}, {"memory.swap.current", c.childSwapCurrent}});
        }
        addGroup(files, "cg/parent", parent);
        addGroup(files, "cg/parent/child", child);
        for (const auto& [path, text] : files) {
            tree.write(path, text);
        }
        const CgroupDiscovery found = platform::memory::discoverMemoryCgroup(tree.root(), tree.root());
        // Has to end the test on a mismatch, because the next line reads found.limiting, which is
        // set only for a limited group.
        ASSERT_EQ(found.finding, CgroupFinding::limited) << describeDiscovery(found);
        EXPECT_EQ(found.limiting->swapRoomBytes, c.roomBytes);
    }
}

// Memory that memory.min or memory.low shields beside the process's path
// below the limit: reclaim under that limit cannot count on it.
TEST(CgroupDiscovery, CountsWhatGroupsBesideItsPathProtect) {
    struct Case {
        const char* why;
        // The files that differ between cases. The groups themselves are built in the loop with
        // cgroup.procs alone, so a group without extra files has neither protection nor usage.
        Files extra;
        std::uint64_t protectedBytes;
    };
    const std::string mib60 = "62914560\n";
    // A group shields the larger of its memory.min and memory.low, but no more than it uses: with
    // min at 100 MiB and usage at 60 MiB it counts 62914560, and with 10 and 20 MiB it counts
    // 20971520. Groups can vanish while they are read, so a sibling's missing files count as 0 and
    // do not fail the discovery. The process's own path is left out, as its last case shows.
    const Case cases[] = {
        {"no protection anywhere", {{"cg/top/sibling/memory.current", mib60}}, 0},
        {"a sibling's memory.min, bounded by its usage",
         {{"cg/top/sibling/memory.min", "104857600\n"}, {"cg/top/sibling/memory.current", mib60}},
         62914560},
        {"the larger of memory.min and memory.low",
         {{"cg/top/sibling/memory.min", "10485760\n"},
          {"cg/top/sibling/memory.low", "20971520\n"},
          {"cg/top/sibling/memory.current", mib60}},
         20971520},
        {"memory.min max shields all it uses",
         {{"cg/top/sibling/memory.min", "max\n"}, {"cg/top/sibling/memory.current", mib60}},
         62914560},
        {"a sibling of a group further down the path counts too",
         {{"cg/top/middle/cousin/memory.low", "8388608\n"}, {"cg/top/middle/cousin/memory.current", mib60}},
         8388608},
        {"a sibling gone between the listing and its files (only its directory is left)",
         {{"cg/top/gone/cgroup.procs", ""}},
         0},
        {"a sibling whose usage went with it after its protection was read",
         {{"cg/top/sibling/memory.min", "104857600\n"}},
         0},
        {"the process's own group and its ancestors do not",
         {{"cg/top/middle/memory.min", "104857600\n"},
          {"cg/top/middle/memory.current", mib60},
          {"cg/top/middle/self/memory.min", "104857600\n"},
          {"cg/top/middle/self/memory.current", mib60}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        Files files = {{"proc/self/cgroup", "0::/top/middle/self\n"},
                       {"proc/self/mountinfo", "32 22 0:28 / /cg rw - cgroup2 cgroup2 rw\n"},
                       {"cg/cgroup.controllers", "memory\n"}};
        addGroup(files, "cg", {});
        // The one limit in the tree is on top, two levels above the process. Groups beside the
        // path at both levels, sibling and cousin, therefore lie under it and have to be looked
        // at.
        addGroup(files, "cg/top", v2Limited("1073741824\n", "max\n"));
        addGroup(files, "cg/top/sibling", {});
        addGroup(files, "cg/top/middle", {});
        addGroup(files, "cg/top/middle/cousin", {});
        addGroup(files, "cg/top/middle/self", {});
        files.insert(files.end(), c.extra.begin(), c.extra.end());
        for (const auto& [path, text] : files) {
            tree.write(path, text);
        }
        const CgroupDiscovery found = platform::memory::discoverMemoryCgroup(tree.root(), tree.root());
        ASSERT_EQ(found.finding, CgroupFinding::limited) << describeDiscovery(found);
        // The protected amount has meaning only for the group whose limit it reduces, so the case
        // first makes sure that this is top.
        EXPECT_EQ(found.limiting->path, tree.root() + "/cg/top");
        EXPECT_EQ(found.limiting->protectedBytes, c.protectedBytes);
    }
}

TEST(CgroupDiscovery, FailsWithTheCauseOfABadFile) {
    struct Case {
        const char* why;
        Files files;
        int error;
    };
    // A valid v2 tree in which box lacks only its memory files. Each case built on it adds one
    // defect, so the errno can come from nothing else.
    Files base = {{"proc/self/cgroup", "0::/box\n"},
                  {"proc/self/mountinfo", "32 22 0:28 / /cg rw - cgroup2 cgroup2 rw\n"},
                  {"cg/cgroup.controllers", "memory\n"},
                  {"cg/cgroup.procs", ""},
                  {"cg/box/cgroup.procs", ""}};
    // The extra files go after the base and are written in that order. The sibling case relies on
    // this: it gives proc/self/cgroup a second time, and the later text, /box/kid, has to be the
    // one left so that box/other is beside the process's path.
    auto with = [&](Files extra) {
        Files files = base;
        files.insert(files.end(), extra.begin(), extra.end());
        return files;
    };
    // EINVAL stands for a file that is there but cannot be parsed, ENOENT for one that is needed
    // and missing. A file is needed once another makes it so: memory.current when there is a
    // limit, memory.swap.current when memory.swap.max is a number. Junk in a sibling's memory.min
    // fails as well, although the same file missing counts as no protection.
    const Case cases[] = {
        {"a cgroup2 line without its options in mountinfo",
         {{"proc/self/cgroup", "0::/\n"}, {"proc/self/mountinfo", "32 22 0:28 / /cg rw - cgroup2\n"}},
         EINVAL},
        {"no mountinfo", {{"proc/self/cgroup", "0::/\n"}}, ENOENT},
        {"junk in memory.high", with({{"cg/box/memory.max", "max\n"}, {"cg/box/memory.high", "lots\n"}}), EINVAL},
        {"a limit without memory.current",
         with({{"cg/box/memory.max", "1048576\n"}, {"cg/box/memory.stat", fixtureText("memory_stat.v2")}}), ENOENT},
        {"junk in memory.swap.max", with({{"cg/box/memory.max", "max\n"}, {"cg/box/memory.swap.max", "-1\n"}}), EINVAL},
        {"memory.swap.max without memory.swap.current",
         with({{"cg/box/memory.max", "max\n"}, {"cg/box/memory.swap.max", "1048576\n"}}), ENOENT},
        {"junk in a sibling's memory.min",
         with({{"cg/box/memory.max", "1048576\n"}, {"cg/box/memory.current", "0\n"},
               {"cg/box/memory.stat", fixtureText("memory_stat.v2")}, {"cg/box/kid/cgroup.procs", ""},
               {"cg/box/other/cgroup.procs", ""}, {"cg/box/other/memory.min", "some\n"},
               {"proc/self/cgroup", "0::/box/kid\n"}}),
         EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FixtureTree tree;
        for (const auto& [path, text] : c.files) {
            tree.write(path, text);
        }
        const CgroupDiscovery found = platform::memory::discoverMemoryCgroup(tree.root(), tree.root());
        // Every defect has to end in unreadable, with the cause and the path at fault and without
        // a limiting group, so that a caller cannot go on with a limit that was half read.
        EXPECT_EQ(found.finding, CgroupFinding::unreadable);
        EXPECT_EQ(found.error, c.error) << describeDiscovery(found);
        EXPECT_FALSE(found.failedPath.empty());
        EXPECT_FALSE(found.limiting.has_value());
    }
}

// The errno of a failed call, for a child's report.
std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A child's report that the kernel or the sandbox refuses what the test needs.
constexpr std::string_view kCannotHere = "cannot here: ";

// A mount namespace of the calling process's own, whose mounts propagate
// nowhere: what it mounts is gone when the process is.
std::string privateMountNamespace() {
    // Needs CAP_SYS_ADMIN, which a sandbox may withhold even from root. The prefix makes the
    // caller skip the test; the failures without it count as test failures.
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string(kCannotHere) + failed("unshare(CLONE_NEWNS)");
    }
    // A new mount namespace starts with copies that still share events with the originals where
    // those are shared, as / commonly is under systemd. Without this step the mounts and unmounts
    // made by the tests could reach the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("mount --make-rprivate /");
    }
    return "";
}

// Another group's directory bound over the process's own group's path, as
// root in a mount namespace of its own: the path shows the other group's
// files, cgroup.procs among them. The discovery refuses the path rather than
// count the other group.
TEST(CgroupDiscovery, FailsClosedWhereAnotherGroupCoversItsPathOnThisKernel) {
    // The two limits differ, 256 MiB and 2 GiB, so a discovery that read the covering group would
    // show the wrong number in the reported line.
    MEMORY_CGROUP_OR_SKIP(own, 256 * kMiB);
    MEMORY_CGROUP_OR_SKIP(other, 2 * kGiB);
    // The check runs in a child process inside the group, so it hands its result back as text and
    // uses no test macros. An empty string means that all went as expected.
    const auto outcome = test_support::runInCgroup(*own, [&]() -> std::string {
        if (std::string why = privateMountNamespace(); !why.empty()) {
            return why;
        }
        // From here own's path shows other's files, while proc/self/cgroup still names own. The
        // bind exists only in the child's mount namespace, so it has to come after
        // privateMountNamespace().
        if (::mount(other->path().c_str(), own->path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return failed("mount --bind");
        }
        const CgroupDiscovery found = platform::memory::discoverMemoryCgroup("/", "/");
        const std::string line = describeDiscovery(found);
        if (found.finding != CgroupFinding::groupDirectoryMissing || found.error != ENOENT ||
            line.find("covered by a later mount on " + own->path()) == std::string::npos) {
            return line;
        }
        return "";
    });
    SKIP_UNLESS(!outcome.report.starts_with(kCannotHere)) << outcome.report;
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

// A group nothing limits, below a 512 MiB parent, seen from a cgroup namespace
// of its own with the namespace's own mount of the controller, as container
// runtimes make it: the parent is out of sight. v1 still shows the parent's
// limit (hierarchical_memory_limit) and bounds the reading with it; v2 shows
// nothing, and the limit is unknown.
TEST(CgroupDiscovery, BoundsAGroupBelowAHiddenParentOnThisKernel) {
    MEMORY_CGROUP_OR_SKIP(parent, 512 * kMiB);
    const std::string child = parent->path() + "/child";
    // Made before the process is started, so that it has a group to move into. No limit is written
    // to it: what bounds it is the parent's 512 MiB.
    ASSERT_EQ(::mkdir(child.c_str(), 0755), 0) << std::strerror(errno);
    const bool v1 = parent->version() == test_support::MemoryCgroup::Version::v1;
    const auto outcome = test_support::runInCgroup(*parent, [&]() -> std::string {
        // The process starts in the parent and moves itself down. This has to come before
        // unshare(CLONE_NEWCGROUP), which makes the group the process is in at that moment the
        // namespace's root, and before the unmount, which takes this path away.
        std::ofstream(child + "/cgroup.procs") << ::getpid() << std::flush;
        if (std::string why = privateMountNamespace(); !why.empty()) {
            return why;
        }
        if (::unshare(CLONE_NEWCGROUP) != 0) {
            return std::string(kCannotHere) + failed("unshare(CLONE_NEWCGROUP)");
        }
        const std::string mountPoint = parent->mountPoint();
        // MNT_DETACH takes the mount out of view even if something still uses it, where a plain
        // unmount would fail as busy.
        if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0) {
            return failed("umount");
        }
        // Mounted after the cgroup namespace is entered, so the new mount's root is the
        // namespace's root, the child group. v1 has to name the controller to get the right
        // hierarchy; v2 has just one hierarchy and takes no such option.
        if (::mount("memory", mountPoint.c_str(), v1 ? "cgroup" : "cgroup2", 0, v1 ? "memory" : nullptr) != 0) {
            return failed("mount");
        }
        const CgroupDiscovery found = platform::memory::discoverMemoryCgroup("/", "/");
        const std::string line = describeDiscovery(found);
        // The process is in its namespace's root group, so its directory is the mount point itself
        // and no longer the path that ends in /child.
        if (!found.parentsHidden || found.groupDirectory != mountPoint) {
            return "not seen as hidden: " + line;
        }
        // found.limiting is read only after the finding has proved to be limited; the order of
        // these conditions keeps an empty one from being dereferenced.
        if (v1 && (found.finding != CgroupFinding::limited || found.limiting->limitBytes != 512 * kMiB ||
                   found.limiting->limitSource != CgroupLimitSource::hierarchicalLimit)) {
            return "v1: " + line;
        }
        if (!v1 && !platform::memory::limitAboveUnknown(found)) {
            return "v2: " + line;
        }
        return "";
    });
    ::rmdir(child.c_str());
    // The child group is removed ahead of this check, so that a skip does not leave it behind: a
    // cgroup that still has a child cannot be removed.
    SKIP_UNLESS(!outcome.report.starts_with(kCannotHere)) << outcome.report;
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

}  // namespace
