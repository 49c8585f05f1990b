// This folder's fixture files and throw-away /proc and cgroup trees.
#include "fixture_files.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace linux_test {

std::string fixtureText(const std::string& name) {
    std::ifstream in(std::string(RAMSWEEP_LINUX_FIXTURES) + "/" + name);
    EXPECT_TRUE(in) << "missing fixture " << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

}  // namespace linux_test
