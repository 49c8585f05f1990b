// The cgroup parsers, from tables of file texts: files of a v1 machine (a
// group with children, so that its own lines and its "total_" lines differ),
// a v2 memory.stat with a distinct value in every field, and broken variants.
#include <gtest/gtest.h>

#include "memory/cgroup_discovery.h"
#include "memory/cgroup_memory.h"
#include "memory/cgroup_namespace.h"
#include "fixture_files.h"

namespace {

using namespace linux_test;
using platform::memory::CgroupMemoryStat;
using platform::memory::CgroupMount;
using platform::memory::CgroupVersion;
using platform::memory::groupPathUnderMount;
using platform::memory::parseCgroupBytes;
using platform::memory::parseCgroupLimit;
using platform::memory::parseCgroupMemoryStat;
using platform::memory::parseMemoryMounts;
using platform::memory::parseProcessCgroups;
using platform::memory::unescapeMountPath;

// Each line reads as id, controller list and path, parted by the first two colons; the rest is the
// path, colons included, so "4:memory:/a:b" gives "/a:b". The v1 path comes from the line whose
// list has memory as a whole item, which is why "name=memory" does not count, and the v2 path from
// the line that starts with "0::".
TEST(ProcessCgroupsParse, FindsTheMemoryGroupOfEitherVersion) {
    struct Case {
        const char* why;
        std::string text;
        // An empty optional means that no line of that version was found, which differs from "/",
        // the root group of a hierarchy that is there.
        std::optional<std::string> v1MemoryPath;
        std::optional<std::string> v2Path;
        // Defaults to false so that most rows can leave it out. It covers the other controllers as
        // well: with memory at "/" but cpu at "/user.slice" it stays false, as the last two rows
        // show side by side.
        bool everyGroupIsTheRoot = false;
    };
    const Case cases[] = {
        {"v1 machine (hybrid: a bare 0:: line too)", fixtureText("self_cgroup.v1"),
         "/process_api/e02a9a5b2753641030d2179cfa1c1536", "/"},
        {"v2 machine", fixtureText("self_cgroup.v2"), std::nullopt, "/user.slice/user-1000.slice/session-3.scope"},
        {"memory shares a hierarchy with other controllers", "5:cpu,memory,pids:/box\n", "/box", std::nullopt},
        {"a named hierarchy is no memory controller", "1:name=memory:/x\n", std::nullopt, std::nullopt},
        {"a path with a colon in it", "4:memory:/a:b\n", "/a:b", std::nullopt},
        {"the root group on every line", "4:memory:/\n1:name=systemd:/\n0::/\n", "/", "/", true},
        {"the root memory group, a slice of another controller", "4:memory:/\n3:cpu:/user.slice\n", "/",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto parsed = parseProcessCgroups(c.text);
        // Must be an ASSERT, since the lines below dereference the optional. A failure leaves the
        // whole test, so the rows after it do not run.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->v1MemoryPath, c.v1MemoryPath);
        EXPECT_EQ(parsed->v2Path, c.v2Path);
        EXPECT_EQ(parsed->everyGroupIsTheRoot, c.everyGroupIsTheRoot);
    }
}

// The link's text names the namespace by its inode; the initial one's is fixed.
TEST(CgroupNamespaceParse, OnlyTheInitialNamespacesInodeIsTheInitialNamespace) {
    using platform::memory::CgroupNamespace;
    struct Case {
        const char* link;
        CgroupNamespace answer;
    };
    // Only a complete "cgroup:[digits]" yields initial or other. A missing bracket, another
    // prefix, a hex number or an empty text gives unknown, so a malformed link never passes for a
    // different namespace.
    const Case cases[] = {
        {"cgroup:[4026531835]", CgroupNamespace::initial},
        {"cgroup:[4026532711]", CgroupNamespace::other},
        {"cgroup:[]", CgroupNamespace::unknown},
        {"cgroup:[4026531835", CgroupNamespace::unknown},
        {"mnt:[4026531835]", CgroupNamespace::unknown},
        {"cgroup:[0x4026531835]", CgroupNamespace::unknown},
        {"", CgroupNamespace::unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::memory::parseCgroupNamespaceLink(c.link), c.answer) << '"' << c.link << '"';
    }
}

// One bad line refuses the whole text with an empty optional. The final newline is required
// because a text cut short can still look whole: "/box" might be the start of a longer path.
TEST(ProcessCgroupsParse, RefusesWhatCannotBeTrusted) {
    const char* const cases[] = {
        "",                        // empty
        "4:memory:/box",           // cut short: no newline
        "garbage\n",               // no fields
        "4:memory\n",              // one colon
        "x:memory:/box\n",         // hierarchy id not a number
        "4:memory:relative/box\n", // path not absolute
    };
    for (const char* text : cases) {
        // The quotes make the empty text visible in a failure message.
        EXPECT_FALSE(parseProcessCgroups(text).has_value()) << '"' << text << '"';
    }
}

// A line counts as v2 when its file system type is cgroup2, and as v1 when the type is cgroup and
// its last field, the super options, lists memory as a whole item. Fields are found from both
// sides of the lone "-", because any number of optional fields may stand before it.
TEST(MemoryMountsParse, FindsTheMemoryControllersMounts) {
    struct Expected {
        std::string mountPoint;
        // The group that the mount shows at its top. With "/docker/91c7f3a2b8d4" that group's own
        // files lie directly in mountPoint, not in a subdirectory named after it.
        std::string root;
        CgroupVersion version;
    };
    struct Case {
        const char* why;
        std::string text;
        // In the order of the lines in the text. An empty list is a good answer, not a refusal: in
        // the hidden-mount row the tmpfs covers the only memory mount, and the parse still
        // succeeds.
        std::vector<Expected> mounts;
    };
    // Fields are parted by single spaces, so two spaces in a row enclose an empty field. In "-
    // cgroup2  rw" the source is empty and "rw" is the super options; a split that merged spaces
    // would take "rw" for the source and miss the last field. The doubled backslash in "\\040"
    // puts the kernel's four characters \040 into the text, which come back as one space.
    const Case cases[] = {
        {"a hybrid host: v1 memory beside a bare cgroup2 (hybrid)",
         fixtureText("mountinfo.v1"),
         {{"/sys/fs/cgroup/memory", "/", CgroupVersion::v1}, {"/sys/fs/cgroup/unified", "/", CgroupVersion::v2}}},
        {"a hybrid host in a new cgroup namespace: the mount's view is above its root",
         fixtureText("mountinfo.v1-cgroupns-host-view"),
         {{"/sys/fs/cgroup/memory", "/../..", CgroupVersion::v1}, {"/sys/fs/cgroup/unified", "/", CgroupVersion::v2}}},
        {"pure v2 (with an nsfs mount, whose root is no path, and an escaped space)",
         fixtureText("mountinfo.v2"),
         {{"/sys/fs/cgroup", "/", CgroupVersion::v2}}},
        {"a container with its own cgroup2 mount",
         fixtureText("mountinfo.v2-container"),
         {{"/sys/fs/cgroup", "/", CgroupVersion::v2}}},
        {"a v1 container without a cgroup namespace: the mount shows its own group",
         fixtureText("mountinfo.v1-docker"),
         {{"/sys/fs/cgroup/memory", "/docker/91c7f3a2b8d4", CgroupVersion::v1}}},
        {"an escaped mount point",
         "35 31 0:32 /a\\040b /mnt/cgroup\\040memory rw - cgroup cgroup rw,memory\n",
         {{"/mnt/cgroup memory", "/a b", CgroupVersion::v1}}},
        {"memory sharing a v1 hierarchy; a named hierarchy is none",
         "32 31 0:29 / /cg/a rw - cgroup cgroup rw,cpu,memory\n33 31 0:30 / /cg/b rw - cgroup cgroup rw,name=memory\n",
         {{"/cg/a", "/", CgroupVersion::v1}}},
        {"hidden by a later mount on the same point",
         "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
         "36 35 0:40 / /sys/fs/cgroup/memory rw - tmpfs tmpfs rw\n",
         {}},
        {"optional fields before the separator",
         "32 22 0:28 / /sys/fs/cgroup rw shared:9 master:2 - cgroup2 cgroup2 rw,nsdelegate\n",
         {{"/sys/fs/cgroup", "/", CgroupVersion::v2}}},
        {"optional fields of kinds not known yet, and none at all",
         "32 22 0:28 / /sys/fs/cgroup rw unbindable propagate_from:3 future:1:2 - cgroup2 cgroup2 rw\n"
         "33 22 0:29 / /cg rw - cgroup cgroup rw,memory\n",
         {{"/sys/fs/cgroup", "/", CgroupVersion::v2}, {"/cg", "/", CgroupVersion::v1}}},
        {"an empty mount source (mount -t tmpfs '' /x), an empty field of its own",
         "40 22 0:50 / /x rw,relatime shared:30 - tmpfs  rw,size=1024k\n"
         "32 22 0:28 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup", "/", CgroupVersion::v2}}},
        {"an empty mount source on the memory mount itself",
         "32 22 0:28 / /sys/fs/cgroup rw - cgroup2  rw\n",
         {{"/sys/fs/cgroup", "/", CgroupVersion::v2}}},
        {"lines about other file systems that make no sense are passed over",
         "41 22 0:51 / relative rw - tmpfs tmpfs rw\n"
         "42 22 0:52 / /mnt/bad\\07x rw - fuse.x x rw\n"
         "43 22 0:53 / /mnt/nosep rw fuse fuse rw\n"
         "32 22 0:28 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup", "/", CgroupVersion::v2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto parsed = parseMemoryMounts(c.text);
        ASSERT_TRUE(parsed.has_value());
        // Stops a wrong count here, before the loop indexes the parsed list by the expected one's
        // size.
        ASSERT_EQ(parsed->size(), c.mounts.size());
        for (std::size_t i = 0; i < c.mounts.size(); ++i) {
            EXPECT_EQ((*parsed)[i].mountPoint, c.mounts[i].mountPoint);
            EXPECT_EQ((*parsed)[i].root, c.mounts[i].root);
            EXPECT_EQ((*parsed)[i].version, c.mounts[i].version);
        }
    }
}

// Flaws that are passed over on lines of other file systems refuse the whole text when they stand
// on a cgroup line. The escape "\07x" shows both sides: skipped on a fuse mount in the test above,
// refused here.
TEST(MemoryMountsParse, RefusesWhatCannotBeTrusted) {
    const char* const cases[] = {
        "",                                                                        // empty
        "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory",         // cut short
        "35 31 0:32 / /sys/fs/cgroup/memory - cgroup cgroup rw,memory\n",          // no mount options
        "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup\n",                 // no super options
        "35 31 0:32 / /sys/fs/cgroup/mem\\07x rw - cgroup cgroup rw,memory\n",     // bad escape
        "35 31 0:32 / relative rw - cgroup2 cgroup2 rw\n",                         // mount point not absolute
        "35 31 0:32 memory /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",  // cgroup root not a path
    };
    for (const char* text : cases) {
        EXPECT_FALSE(parseMemoryMounts(text).has_value()) << '"' << text << '"';
    }
}

TEST(MountPathUnescape, UndoesTheKernelsOctalEscapes) {
    // The escapes are octal: 040 is 32, a space; 011 is 9, a tab; 012 is 10, a newline; 134 is 92,
    // the backslash itself.
    EXPECT_EQ(unescapeMountPath("/a\\040b\\011c\\012d\\134e"), "/a b\tc\nd\\e");
    EXPECT_EQ(unescapeMountPath("/plain"), "/plain");
    // An escape needs exactly three octal digits and must fit a byte. These are a lone backslash,
    // too few digits, the non-octal digit 8, octal 400, which is 256, and a hex form.
    for (const char* bad : {"/a\\", "/a\\04", "/a\\08x", "/a\\400", "/a\\x41"}) {
        EXPECT_FALSE(unescapeMountPath(bad).has_value()) << bad;
    }
}

// The mount's root is taken off the front of the process's path and the rest is returned without a
// leading slash, ready to be put below the mount point. The match goes by whole path components,
// so "/docker/91c7" is no parent of "/docker/91c70".
TEST(GroupPathUnderMount, NamesTheGroupOnlyWhereTheMountShowsIt) {
    struct Case {
        const char* processPath;
        const char* mountRoot;
        // The empty string means the group at the mount's top; an empty optional means that the
        // group cannot be named through this mount.
        std::optional<std::string> below;
    };
    // For "/sub" on "/.." the group does lie below the mount, but its path would have to pass
    // through the namespace root's own directory, whose name neither text gives. "/../sibling" on
    // "/.." works because both start with the same "..".
    const Case cases[] = {
        {"/user.slice/session-3.scope", "/", "user.slice/session-3.scope"},  // the whole tree
        {"/", "/", ""},                                                      // a namespace's fresh mount
        {"/docker/91c7", "/docker/91c7", ""},                                // v1 container, no namespace
        {"/docker/91c7/sub", "/docker/91c7", "sub"},
        {"/docker/91c7", "/docker", "91c7"},
        {"/docker/91c70", "/docker/91c7", std::nullopt},  // a name that only starts alike
        {"/docker/aaaa", "/docker/bbbb", std::nullopt},   // another part of the tree
        {"/", "/../..", std::nullopt},                    // the view starts above the namespace root
        {"/sub", "/..", std::nullopt},
        {"/../sibling", "/..", "sibling"},  // the group outside the namespace root, the mount above both
        {"/../sibling", "/", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(groupPathUnderMount(c.processPath, c.mountRoot), c.below) << c.processPath << " on " << c.mountRoot;
    }
}

// Two optionals are nested: an empty result means the text was refused, while a result with an
// empty limitBytes means there is no limit. A limit of 0 is a real limit and must not be read as
// none.
TEST(CgroupLimitParse, TellsALimitFromNone) {
    struct Case {
        const char* text;
        CgroupVersion version;
        std::optional<std::uint64_t> limitBytes;
    };
    // v1 has no word for "none" but reports 2^63 less one page, so the number varies with the page
    // size. Taking 2^62 and above as none covers them all: 2^63 - 4096 is 9223372036854771712 and
    // 2^63 - 65536 is 9223372036854710272.
    const Case cases[] = {
        {"536870912\n", CgroupVersion::v1, 512 * kMiB},
        {"9223372036854771712\n", CgroupVersion::v1, std::nullopt},  // v1's "none" with 4 KiB pages
        {"9223372036854710272\n", CgroupVersion::v1, std::nullopt},  // ... with 64 KiB pages
        {"4611686018427387903\n", CgroupVersion::v1, 4611686018427387903u},  // just under 2^62: a limit
        {"4611686018427387904\n", CgroupVersion::v1, std::nullopt},          // 2^62: none
        {"max\n", CgroupVersion::v2, std::nullopt},
        {"536870912\n", CgroupVersion::v2, 512 * kMiB},
        {"0\n", CgroupVersion::v2, 0},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCgroupLimit(c.text, c.version);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->limitBytes, c.limitBytes) << c.text;
    }
}

TEST(CgroupLimitParse, RefusesWhatCannotBeTrusted) {
    struct Case {
        const char* text;
        CgroupVersion version;
    };
    // The file must hold one value and one newline, in the form its version uses. The last row is
    // above 2^64 - 1 = 18446744073709551615, so it is refused as an overflow, although v1 numbers
    // from 2^62 that fit 64 bits mean no limit.
    const Case cases[] = {
        {"", CgroupVersion::v1},
        {"536870912", CgroupVersion::v1},  // cut short
        {"max\n", CgroupVersion::v1},      // v1 never says "max"
        {"5368x0912\n", CgroupVersion::v2},
        {"536870912 bytes\n", CgroupVersion::v2},
        {"max\nmax\n", CgroupVersion::v2},
        {"-1\n", CgroupVersion::v1},
        {"99999999999999999999\n", CgroupVersion::v1},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parseCgroupLimit(c.text, c.version).has_value()) << '"' << c.text << '"';
    }
}

TEST(CgroupBytesParse, ReadsUsage) {
    EXPECT_EQ(parseCgroupBytes("6332416\n"), 6332416u);
    // The last text is 2^62. parseCgroupLimit reads that number on v1 as no limit, but a usage has
    // no such meaning, so here it is refused.
    for (const char* bad : {"", "6332416", "63x2416\n", "6332416 6\n", "4611686018427387904\n"}) {
        EXPECT_FALSE(parseCgroupBytes(bad).has_value()) << '"' << bad << '"';
    }
}

// Compares field by field, so a failure names the field, and goes on after one so that all
// differences show. Callers fill expected by position: a change in the order of CgroupMemoryStat's
// fields must be carried into their brace lists.
void expectSameStat(const CgroupMemoryStat& actual, const CgroupMemoryStat& expected) {
    EXPECT_EQ(actual.activeAnonBytes, expected.activeAnonBytes);
    EXPECT_EQ(actual.inactiveAnonBytes, expected.inactiveAnonBytes);
    EXPECT_EQ(actual.activeFileBytes, expected.activeFileBytes);
    EXPECT_EQ(actual.inactiveFileBytes, expected.inactiveFileBytes);
    EXPECT_EQ(actual.unevictableBytes, expected.unevictableBytes);
    EXPECT_EQ(actual.dirtyBytes, expected.dirtyBytes);
    EXPECT_EQ(actual.writebackBytes, expected.writebackBytes);
    EXPECT_EQ(actual.hierarchicalLimitBytes, expected.hierarchicalLimitBytes);
}

TEST(CgroupMemoryStatParse, ReadsTheHierarchicalLists) {
    {
        // On v1 the numbers must come from the "total_" lines, which include the child groups; the
        // plain lines would give 0 here. The braces around each half end its trace before the next
        // begins.
        SCOPED_TRACE("v1 group with children: its own lines are 0, its total_ lines are not");
        const auto parsed = parseCgroupMemoryStat(fixtureText("memory_stat.v1.parent"), CgroupVersion::v1);
        ASSERT_TRUE(parsed.has_value());
        expectSameStat(*parsed, {114688, 202850304, 144232448, 159264768, 0, 8785920, 0, std::nullopt});
    }
    {
        SCOPED_TRACE("v2");
        const auto parsed = parseCgroupMemoryStat(fixtureText("memory_stat.v2"), CgroupVersion::v2);
        ASSERT_TRUE(parsed.has_value());
        // v2 uses the plain names, with no "total_" lines. The distinct values expose any two
        // fields that are swapped, and the last entry is empty because the v2 text yields no
        // hierarchical limit.
        expectSameStat(*parsed, {738197504, 314572800, 536870912, 1610612736, 1572864, 8388608, 2097152, std::nullopt});
    }
}

// v1's hierarchical_memory_limit: the least limit of the group and all its
// ancestors, those above the mount's root too; "no limit" is 2^63 less a page.
TEST(CgroupMemoryStatParse, ReadsTheLimitAboveTheMountOnV1) {
    const std::string v1 = fixtureText("memory_stat.v1");
    struct Case {
        const char* why;
        std::string text;
        std::optional<std::uint64_t> limitBytes;
    };
    // A missing limit line still parses, unlike a missing "total_inactive_file" line, and gives
    // the same empty limit as a number at or above 2^62. The parent's limit is 1024 * 1024 * 1024
    // = 1073741824 bytes.
    const Case cases[] = {
        {"no limit on the way up", v1, std::nullopt},
        {"a 1 GiB parent", replaceLine(v1, "hierarchical_memory_limit ", "hierarchical_memory_limit 1073741824"),
         1073741824},
        {"no such line (not a v1 kernel's)", removeLine(v1, "hierarchical_memory_limit "), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const auto parsed = parseCgroupMemoryStat(c.text, CgroupVersion::v1);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->hierarchicalLimitBytes, c.limitBytes);
    }
    // The fixture already holds this line, so the appended one is a second. The line may be
    // absent, but when it is present it must be single and well formed; the junk value below is
    // refused, not treated as absent.
    EXPECT_FALSE(parseCgroupMemoryStat(v1 + "hierarchical_memory_limit 1073741824\n", CgroupVersion::v1).has_value())
        << "given twice";
    EXPECT_FALSE(parseCgroupMemoryStat(replaceLine(v1, "hierarchical_memory_limit ", "hierarchical_memory_limit 1x"),
                                       CgroupVersion::v1)
                     .has_value());
}

TEST(CgroupMemoryStatParse, RefusesWhatCannotBeTrusted) {
    const std::string v1 = fixtureText("memory_stat.v1");
    const std::string v2 = fixtureText("memory_stat.v2");
    struct Case {
        const char* why;
        std::string text;
        CgroupVersion version;
    };
    // Each row spoils one thing in a text that otherwise parses, so the refusal can be put down to
    // that change. Cutting three characters removes the final newline and the two before it. Lines
    // the parser does not use are checked too: "thp_split_page abc" is enough to refuse the file.
    const Case cases[] = {
        {"empty", "", CgroupVersion::v1},
        {"cut short", v1.substr(0, v1.size() - 3), CgroupVersion::v1},
        {"no total_inactive_file", removeLine(v1, "total_inactive_file "), CgroupVersion::v1},
        {"a v2 file read as v1", v2, CgroupVersion::v1},
        {"no file_dirty", removeLine(v2, "file_dirty "), CgroupVersion::v2},
        {"junk in a value", replaceLine(v2, "inactive_file ", "inactive_file 16106x2736"), CgroupVersion::v2},
        {"trailing garbage", replaceLine(v2, "active_anon ", "active_anon 738197504 bytes"), CgroupVersion::v2},
        {"junk in a line not used", v2 + "thp_split_page abc\n", CgroupVersion::v2},
        {"field given twice", v2 + "inactive_file 1\n", CgroupVersion::v2},
        {"value past 64 bits", replaceLine(v2, "inactive_anon ", "inactive_anon 99999999999999999999"),
         CgroupVersion::v2},
        {"value at 2^62", replaceLine(v1, "total_active_file ", "total_active_file 4611686018427387904"),
         CgroupVersion::v1},
    };
    for (const Case& c : cases) {
        // The row's description goes into the message in place of the text, which is a whole
        // memory.stat in most rows.
        EXPECT_FALSE(parseCgroupMemoryStat(c.text, c.version).has_value()) << c.why;
    }
}

}  // namespace
