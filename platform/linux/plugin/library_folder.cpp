// NSSearchPathForDirectoriesInDomains: ramsweep's own library folder.
//
// The folder is derived from where the running executable really is, so a
// build tree (build/<preset>/stage/bin) and an installed copy (<prefix>/bin)
// both find the plug-in beside them. The environment and the working directory
// are never consulted: a root process must not let its caller choose which
// code it loads.
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "platform.h"

namespace platform {

namespace {
// <prefix>/bin/ramsweep -> <prefix>/lib/ramsweep (from <prefix>/sbin just the same)
constexpr const char* kLibraryFolderFromExecutableDir = "../lib/ramsweep";

std::optional<std::string> runningExecutablePath() {
    char pathBuffer[PATH_MAX];
    // The kernel resolves this link itself: symlinks and relative argv[0]
    // are already gone from the answer.
    const ssize_t pathLength = readlink("/proc/self/exe", pathBuffer, sizeof(pathBuffer));
    if (pathLength <= 0 || static_cast<std::size_t>(pathLength) >= sizeof(pathBuffer)) {
        return std::nullopt;
    }
    return std::string(pathBuffer, static_cast<std::size_t>(pathLength));
}
}  // namespace

std::optional<std::vector<std::string>> NSSearchPathForDirectoriesInDomains(int directory,
                                                                            int domainMask,
                                                                            bool /*expandTilde: no tilde ever appears*/) {
    if (directory != NSLibraryDirectory || domainMask != NSSystemDomainMask) {
        return std::nullopt;
    }
    const auto executable = runningExecutablePath();
    if (!executable || executable->front() != '/') {
        return std::nullopt;
    }
    // A replaced or deleted executable reads as "<path> (deleted)"; only its
    // folder is used, which that suffix does not touch.
    const std::filesystem::path executableDir = std::filesystem::path(*executable).parent_path();
    std::string libraryFolder = (executableDir / kLibraryFolderFromExecutableDir).lexically_normal().string();
    while (libraryFolder.size() > 1 && libraryFolder.back() == '/') {
        libraryFolder.pop_back();
    }
    return std::vector<std::string>{libraryFolder};
}

}  // namespace platform
