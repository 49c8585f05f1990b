// Fixture files of this folder, and throw-away trees of /proc and cgroup
// files for the readers that take their root as a parameter.
#pragma once

#include <string>

#include "fixture_text.h"
#include "scratch_folder.h"
#include "sizes.h"

namespace linux_test {

using test_support::kGiB;
using test_support::kKiB;
using test_support::kMiB;
using test_support::removeLine;
using test_support::replaceLine;

// A folder that files are written into by relative path ("proc/meminfo").
using FixtureTree = test_support::ScratchFolder;

// The content of fixtures/<name>; fails the test when it is missing.
std::string fixtureText(const std::string& name);

// The kernel's initial cgroup namespace, as proc/self/ns/cgroup names it.
inline constexpr const char* kInitialCgroupNamespaceLink = "cgroup:[4026531835]";

// A tree of a process in the host's own cgroup tree shows the initial
// namespace: links proc/self/ns/cgroup to it where the tree has nothing there
// (a tree with a file there stands for another namespace, or no answer).
void inTheInitialCgroupNamespace(const FixtureTree& tree);

}  // namespace linux_test
