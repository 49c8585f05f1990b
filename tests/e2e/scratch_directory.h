// A temporary directory for fixtures and staged copies, removed with everything
// in it when the object goes away. It is readable by everybody, so that a child
// running as nobody can reach what the test put there.
#pragma once

#include <string>

namespace e2e {

class ScratchDirectory {
public:
    // Created under base (the system's temporary directory when empty).
    explicit ScratchDirectory(const std::string& base = "");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    bool valid() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

    // Writes a file (mode 0644) at the relative path, making its folders
    // (mode 0755); returns its absolute path, or "" on failure.
    std::string writeFile(const std::string& relativePath, const std::string& content);

    // Makes a folder (mode 0755) at the relative path; returns its absolute path.
    std::string makeDirectory(const std::string& relativePath);

private:
    std::string path_;
};

}  // namespace e2e
