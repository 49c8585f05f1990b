// dlopen, dlsym, dlclose: the real loader, reached through the layer.
//
// A plug-in's constructors run inside dlopen, with the loading process's
// rights. So a process running as root loads a file only when nobody but root
// (or the running user) could have put it there or changed it since.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <system_error>

#include "platform.h"

namespace platform {

namespace {

// glibc rejects a mode without RTLD_LAZY or RTLD_NOW.
constexpr int kDefaultMode = RTLD_NOW | RTLD_LOCAL;

std::optional<std::string> realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

bool isSameOrInside(const std::string& path, const std::string& folder) {
    if (folder == "/") {
        return path.starts_with('/');
    }
    return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

// The path as asked for, made absolute but with its symlinks left in place.
std::string requestedAbsolutePath(const char* path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? std::string(path) : absolute.lexically_normal().string();
}

bool isOwnedAndWritableOnlyByUs(const struct stat& status) {
    const bool trustedOwner = status.st_uid == 0 || status.st_uid == ::geteuid();
    // No exception for the sticky bit: in a sticky world-writable folder like
    // /tmp anyone may still create the file we are about to open.
    const bool writableByOthers = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return trustedOwner && !writableByOthers;
}

// Whether a root process may load the file at `path`, and if so the fully
// resolved path to hand to the real loader.
//
// The check runs on the symlink-free path that realpath gives, so every step
// is an lstat of a real file or folder and no link can point elsewhere between
// the check and the load:
//   - the file is a regular file, owned by root or the running user, and not
//     writable by group or others;
//   - so is each folder above it, up to and including ramsweep's library
//     folder when the file lies inside it, or up to "/" when it does not (the
//     folders above the library folder belong to the installation, as with
//     any program's own files);
//   - a path asked for inside the library folder must also resolve inside it:
//     a symlink there may not lead to a file elsewhere.
// Once these hold, no part of the checked path up to the library folder can be
// swapped before the loader opens it, except by root or the running user;
// above it, only by whoever may write the installation's own folders.
std::optional<std::string> pathSafeToLoadAsRoot(const char* path) {
    const auto resolvedFile = realPath(path);
    if (!resolvedFile) {
        return std::nullopt;
    }

    std::string stopFolder = "/";
    const auto libraryFolders = NSSearchPathForDirectoriesInDomains(NSLibraryDirectory, NSSystemDomainMask, true);
    if (libraryFolders && !libraryFolders->empty()) {
        const std::string& libraryFolder = libraryFolders->front();
        const auto resolvedLibraryFolder = realPath(libraryFolder);
        if (resolvedLibraryFolder && isSameOrInside(*resolvedFile, *resolvedLibraryFolder)) {
            stopFolder = *resolvedLibraryFolder;
        } else if (isSameOrInside(requestedAbsolutePath(path), libraryFolder)) {
            return std::nullopt;
        }
    }

    struct stat status {};
    if (::lstat(resolvedFile->c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !isOwnedAndWritableOnlyByUs(status)) {
        return std::nullopt;
    }
    std::filesystem::path folder = std::filesystem::path(*resolvedFile).parent_path();
    for (;;) {
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            !isOwnedAndWritableOnlyByUs(status)) {
            return std::nullopt;
        }
        if (folder == stopFolder || folder == folder.root_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    return resolvedFile;
}

}  // namespace

void* dlopen(const char* path, int mode) {
    const int loaderMode = mode == 0 ? kDefaultMode : mode;
    // A null path names the main program (dlopen(3)); nothing is loaded.
    if (path == nullptr || ::geteuid() != 0) {
        return ::dlopen(path, loaderMode);
    }
    const auto checkedPath = pathSafeToLoadAsRoot(path);
    if (!checkedPath) {
        return nullptr;
    }
    return ::dlopen(checkedPath->c_str(), loaderMode);
}

void* dlsym(void* handle, const char* symbol) {
    return ::dlsym(handle, symbol);
}

int dlclose(void* handle) {
    return ::dlclose(handle);
}

}  // namespace platform
