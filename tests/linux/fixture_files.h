// Fixture files of this directory, and throw-away trees of /proc and cgroup
// files for the readers that take their root as a parameter.
#pragma once

#include <cstdint>
#include <string>

namespace linux_test {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;

// The content of fixtures/<name>; fails the test when it is missing.
std::string fixtureText(const std::string& name);

// The text with the line that starts with `prefix` removed, or replaced.
std::string withoutLine(const std::string& text, const std::string& prefix);
std::string withLine(const std::string& text, const std::string& prefix, const std::string& newLine);

// A temporary directory that files are written into by relative path
// ("proc/meminfo"), removed with everything in it when the object goes.
class FixtureTree {
public:
    FixtureTree();
    ~FixtureTree();
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::string& root() const { return root_; }
    void write(const std::string& relativePath, const std::string& text) const;
    void makeDirectory(const std::string& relativePath) const;

private:
    std::string root_;
};

}  // namespace linux_test
