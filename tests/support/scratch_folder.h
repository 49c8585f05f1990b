// A temporary folder for fixtures, throw-away /proc and cgroup trees and staged
// copies, removed with everything in it when the object goes away. It is
// readable by everybody, so that a child running as nobody can reach what the
// test put there.
#pragma once

#include <string>

namespace test_support {

class ScratchFolder {
public:
    // Created under base (the system's temporary folder when empty); a test
    // failure when it cannot be.
    explicit ScratchFolder(const std::string& base = "");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool valid() const { return !root_.empty(); }
    const std::string& root() const { return root_; }

    // Writes a file (mode 0644) at the relative path ("proc/meminfo"), making
    // its folders (mode 0755); returns its absolute path, or "" and a test
    // failure when it cannot.
    std::string write(const std::string& relativePath, const std::string& content) const;

    // Makes a symbolic link at the relative path whose text is target, making
    // its folders; returns its absolute path, or "" and a test failure.
    std::string link(const std::string& relativePath, const std::string& target) const;

    // Makes a folder (mode 0755) at the relative path; returns its absolute
    // path, or "" and a test failure.
    std::string makeDirectory(const std::string& relativePath) const;

private:
    std::string root_;
};

}  // namespace test_support
