// A temporary folder removed with everything in it.
#include "scratch_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& base) {
    std::error_code error;
    const fs::path parent = base.empty() ? fs::temp_directory_path(error) : fs::path(base);
    // An error here is not looked at: if the parent could not be made, mkdtemp below fails and
    // reports it.
    fs::create_directories(parent, error);
    std::string pattern = (parent / "ramsweep-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy of the
    // pattern; root_ is then read from that same buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary folder in " << parent;
        // root_ stays empty, which makes valid() false and leaves the destructor nothing to
        // remove.
        return;
    }
    root_ = buffer.data();
    // mkdtemp makes it 0700, which would shut out a child running as nobody.
    ::chmod(root_.c_str(), 0755);
}

ScratchFolder::~ScratchFolder() {
    if (!root_.empty()) {
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
}

std::string ScratchFolder::makeDirectory(const std::string& relativePath) const {
    // The loop below climbs by path length: for "proc/1" it sets the mode of proc/1, then of proc,
    // and stops once the path is no longer than root_. The explicit chmod is needed because the
    // umask trims the mode of new folders.
    const fs::path directory = fs::path(root_) / relativePath;
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        ADD_FAILURE() << "cannot make " << directory << ": " << error.message();
        return "";
    }
    // Every folder from the scratch root down, so that none is group- or world-writable.
    for (fs::path step = directory; step.string().size() > root_.size(); step = step.parent_path()) {
        ::chmod(step.c_str(), 0755);
    }
    return directory.string();
}

std::string ScratchFolder::write(const std::string& relativePath, const std::string& content) const {
    const fs::path file = fs::path(root_) / relativePath;
    // A file directly in the root needs no folder; for "proc/meminfo", "proc" is made first. An
    // empty result means makeDirectory has already reported the failure.
    if (file.has_parent_path() && file.parent_path() != fs::path(root_) &&
        makeDirectory(fs::relative(file.parent_path(), root_).string()).empty()) {
        return "";
    }
    {
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream << content;
        if (!stream) {
            ADD_FAILURE() << "cannot write " << file;
            return "";
        }
    }
    ::chmod(file.c_str(), 0644);
    return file.string();
}

std::string ScratchFolder::link(const std::string& relativePath, const std::string& target) const {
    const fs::path file = fs::path(root_) / relativePath;
    if (file.has_parent_path() && file.parent_path() != fs::path(root_) &&
        makeDirectory(fs::relative(file.parent_path(), root_).string()).empty()) {
        return "";
    }
    std::error_code error;
    // The target is stored as text and never checked, so a link may dangle; an entry already at
    // the link's path is an error.
    fs::create_symlink(target, file, error);
    if (error) {
        ADD_FAILURE() << "cannot link " << file << " to " << target << ": " << error.message();
        return "";
    }
    return file.string();
}

}  // namespace test_support
