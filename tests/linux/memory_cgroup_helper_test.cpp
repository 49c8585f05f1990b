// Where tests/support makes its groups on cgroup v2, over fixture trees: the
// kernel's cgroup.subtree_control files stand as plain files here, so a write
// of "+memory" never reads back as enabled and only the files' contents decide.
#include <gtest/gtest.h>

#include "fixture_files.h"
#include "memory_cgroup.h"

namespace {

TEST(MemoryCgroupHelper, MakesV2GroupsWhereMemoryIsPassedDown) {
    struct Case {
        const char* why;
        const char* ownSubtreeControl;
        const char* rootSubtreeControl;
        const char* expectedParent;  // "own", "root", or nullptr
    };
    const Case cases[] = {
        {"a delegated subtree: the own group", "cpu memory\n", "cpu io memory pids\n", "own"},
        {"a login session's group passes nothing down: the root", "", "cpu io memory pids\n", "root"},
        {"memory nowhere: skip with the reason", "cpu\n", "cpu io\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        linux_test::FixtureTree tree;
        const std::string root = tree.root() + "/cgroup";
        const std::string own = root + "/user.slice/session-3.scope";
        tree.write("cgroup/user.slice/session-3.scope/cgroup.subtree_control", c.ownSubtreeControl);
        tree.write("cgroup/cgroup.subtree_control", c.rootSubtreeControl);
        std::string whyNot;
        const auto parent = test_support::v2ParentFor(own, root, whyNot);
        if (c.expectedParent == nullptr) {
            EXPECT_FALSE(parent.has_value());
            EXPECT_NE(whyNot.find("passes the memory controller"), std::string::npos) << whyNot;
        } else {
            EXPECT_EQ(parent, std::string(c.expectedParent) == "own" ? own : root);
        }
    }
}

}  // namespace
