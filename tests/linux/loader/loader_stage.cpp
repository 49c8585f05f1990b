// The staging tree the loader tests run in.
#include "loader_stage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace loader_test {

fs::path stageRoot() {
    // For /tmp/s/bin/tests the first parent_path() gives /tmp/s/bin and the second /tmp/s.
    return fs::canonical("/proc/self/exe").parent_path().parent_path();
}

fs::path expectedLibraryFolder() {
    return stageRoot() / "lib" / "ramsweep";
}

fs::path frameworkFolder() {
    return expectedLibraryFolder() / "PrivateFrameworks" / "CoreProfile.framework";
}

fs::path stagedPluginPath() {
    return frameworkFolder() / "CoreProfile";
}

void makeFolders(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        // Grows the path one part at a time so that every missing level gets its own chmod; levels
        // that already exist keep their mode.
        partial /= part;
        if (fs::exists(partial)) {
            continue;
        }
        fs::create_directory(partial);
        fs::permissions(partial, fs::perms(0755));
    }
}

void resetStage() {
    const fs::path root = stageRoot();
    for (const auto& entry : fs::directory_iterator(root)) {
        // bin holds the running test binary, from which stageRoot() is worked out, so it has to
        // stay.
        if (entry.path().filename() != "bin") {
            fs::remove_all(entry.path());
        }
    }
    // The stage root itself may have been changed by a test.
    fs::permissions(root, fs::perms(0755));
    makeFolders(frameworkFolder());
}

void copyAsNewFile(const fs::path& source, const fs::path& destination, mode_t mode) {
    const fs::path temporary = destination.string() + ".new";
    // copy_file fails if its target exists, so a leftover temporary has to go first.
    fs::remove(temporary);
    fs::copy_file(source, temporary);
    fs::permissions(temporary, fs::perms(mode));
    // The rename swaps the directory entry only: a process that still maps the old file keeps the
    // old inode intact.
    fs::rename(temporary, destination);
}

void stagePlugin(const fs::path& source) {
    copyAsNewFile(source, stagedPluginPath());
}

void writeFile(const fs::path& path, const std::string& text) {
    // Unlike copyAsNewFile(), this truncates an existing file in place and keeps its inode.
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        throw std::runtime_error("cannot create " + path.string());
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    fs::permissions(path, fs::perms(0755));
}

bool isLoaded(const fs::path& sharedObject) {
    void* handle = ::dlopen(sharedObject.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    ::dlclose(handle);  // RTLD_NOLOAD still took a reference
    return true;
}

StderrCapture::StderrCapture() {
    // Text buffered before the capture must reach the real stderr, not the captured log.
    std::fflush(stderr);
    // A memory file needs no reader while it fills, as a pipe would, so finish() can read it all
    // at the end.
    captureFd_ = ::memfd_create("stderr-capture", MFD_CLOEXEC);
    savedStderr_ = ::dup(STDERR_FILENO);
    if (captureFd_ < 0 || savedStderr_ < 0 || ::dup2(captureFd_, STDERR_FILENO) < 0) {
        throw std::runtime_error("cannot capture standard error");
    }
}

StderrCapture::~StderrCapture() {
    finish();
}

std::string StderrCapture::finish() {
    // savedStderr_ doubles as the "still capturing" flag: a second finish(), such as the
    // destructor's, returns an empty string and touches no descriptor.
    if (savedStderr_ < 0) {
        return {};
    }
    std::fflush(stderr);
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
    savedStderr_ = -1;

    std::string captured;
    // fd 2 shared its file offset with captureFd_, and writing left it at the end, hence the seek
    // to 0 before reading.
    std::vector<char> buffer(4096);
    ::lseek(captureFd_, 0, SEEK_SET);
    for (;;) {
        const ssize_t readCount = ::read(captureFd_, buffer.data(), buffer.size());
        if (readCount <= 0) {
            break;
        }
        captured.append(buffer.data(), static_cast<std::size_t>(readCount));
    }
    ::close(captureFd_);
    captureFd_ = -1;
    return captured;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) {
        hadValue_ = true;
        // Copied because the setenv below may invalidate the pointer from getenv; hadValue_ tells
        // an empty value from an unset one.
        oldValue_ = old;
    }
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (hadValue_) {
        ::setenv(name_.c_str(), oldValue_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedWorkingDirectory::ScopedWorkingDirectory(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

}  // namespace loader_test
