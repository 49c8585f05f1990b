// This folder's fixture files and throw-away /proc and cgroup trees.
#include "fixture_files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace linux_test {

std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(RAMSWEEP_LINUX_FIXTURES) + "/" + name);
    // The check does not stop the test: a missing file is recorded as a failure, and the caller
    // still gets an empty string.
    EXPECT_TRUE(in) << "missing fixture " << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void inTheInitialCgroupNamespace(const FixtureTree& tree) {
    struct stat status {};
    const std::string path = tree.root() + "/proc/self/ns/cgroup";
    // lstat examines the link itself; its target is no real path, so stat would take a link
    // already there for a missing one.
    if (::lstat(path.c_str(), &status) != 0) {
        tree.link("proc/self/ns/cgroup", kInitialCgroupNamespaceLink);
    }
}

}  // namespace linux_test
