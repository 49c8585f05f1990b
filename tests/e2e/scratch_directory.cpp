/*
 * Creates a uniquely named directory, fills it on request and deletes the whole tree on
 * destruction. Both makeDirectory and writeFile build on path_, so valid() must hold before they
 * are called. writeFile goes through makeDirectory for missing folders, and modes are set with
 * chmod because the umask does not affect it.
 */
#include "scratch_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory(const std::string& base) {
    std::error_code error;
    const fs::path parent = base.empty() ? fs::temp_directory_path(error) : fs::path(base);
    // The error is not checked here: if the parent is missing, mkdtemp fails and path_ stays
    // empty.
    fs::create_directories(parent, error);
    std::string pattern = (parent / "ramsweep-e2e-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        return;
    }
    path_ = buffer.data();
    // mkdtemp makes it 0700, which would shut out a child running as nobody.
    ::chmod(path_.c_str(), 0755);
}

ScratchDirectory::~ScratchDirectory() {
    if (!path_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

std::string ScratchDirectory::makeDirectory(const std::string& relativePath) {
    // For "a/b" the loop below sets the mode of <root>/a/b, then <root>/a, and stops at the root,
    // whose path is no longer than path_.
    const fs::path directory = fs::path(path_) / relativePath;
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return "";
    }
    // Every folder from the scratch root down, so that none is group- or world-writable.
    for (fs::path step = directory; step.string().size() > path_.size(); step = step.parent_path()) {
        ::chmod(step.c_str(), 0755);
    }
    return directory.string();
}

std::string ScratchDirectory::writeFile(const std::string& relativePath, const std::string& content) {
    const fs::path file = fs::path(path_) / relativePath;
    // A file directly in the root needs no folder. For "bin/tool" the parent is turned back into
    // "bin", the relative form makeDirectory takes.
    if (file.has_parent_path() && file.parent_path() != fs::path(path_) &&
        makeDirectory(fs::relative(file.parent_path(), path_).string()).empty()) {
        return "";
    }
    {
        // The inner block closes the stream, and so flushes it, before the mode is set and the
        // path returned.
        std::ofstream stream(file, std::ios::binary | std::ios::trunc);
        stream << content;
        if (!stream) {
            return "";
        }
    }
    ::chmod(file.c_str(), 0644);
    return file.string();
}

}  // namespace e2e
