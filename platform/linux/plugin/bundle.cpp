// Path strings and bundles: a bundle is a directory "Name.framework" whose
// executable is the file "Name" inside it.
#include <sys/stat.h>

#include <string_view>

#include "platform.h"

namespace platform {

namespace {
constexpr std::string_view kBundleSuffix = ".framework";

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string withoutTrailingSlashes(std::string path) {
    // Stopping at one character keeps the root: "/a//" becomes "/a", but "///" becomes "/", not an
    // empty path.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// "<dir>/CoreProfile.framework" -> "CoreProfile"
std::string executableName(const std::string& bundlePath) {
    const std::string trimmed = withoutTrailingSlashes(bundlePath);
    const std::size_t lastSlash = trimmed.rfind('/');
    std::string name = lastSlash == std::string::npos ? trimmed : trimmed.substr(lastSlash + 1);
    // The strict comparison leaves a folder named just ".framework" its full name, so stripping
    // never yields an empty name.
    if (name.size() > kBundleSuffix.size() && name.ends_with(kBundleSuffix)) {
        name.resize(name.size() - kBundleSuffix.size());
    }
    return name;
}
}  // namespace

// Joins with exactly one slash at the seam: "/a/" and "//b" give "/a/b", "/" and "b" give "/b". An
// empty path returns the component unchanged, leading slashes included.
std::string stringByAppendingPathComponent(const std::string& path, const std::string& component) {
    if (path.empty()) {
        return component;
    }
    std::string joined = withoutTrailingSlashes(path);
    std::size_t componentStart = 0;
    while (componentStart < component.size() && component[componentStart] == '/') {
        ++componentStart;
    }
    // A component that is empty or all slashes adds nothing, not even a trailing slash.
    if (componentStart == component.size()) {
        return joined;
    }
    if (joined != "/") {
        joined += '/';
    }
    joined.append(component, componentStart);
    return joined;
}

// Checks only that the directory exists; the executable inside is first looked for by
// executablePath.
std::optional<Bundle> bundleWithPath(const std::string& path) {
    if (!isDirectory(path)) {
        return std::nullopt;
    }
    return Bundle{path};
}

// Runs no code from the bundle: true means its executable exists and, after following symlinks, is
// a regular file.
bool load(const Bundle& bundle) {
    const auto executable = executablePath(bundle);
    struct stat status {};
    return executable && ::stat(executable->c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> executablePath(const Bundle& bundle) {
    const std::string name = executableName(bundle.path);
    // The root path ends here, since nothing follows its last slash.
    if (name.empty() || name == "/") {
        return std::nullopt;
    }
    std::string executable = stringByAppendingPathComponent(bundle.path, name);
    struct stat status {};
    if (::stat(executable.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return executable;
}

}  // namespace platform
