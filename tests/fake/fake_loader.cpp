// Finding and loading the disk-buffer plug-in: library folders, bundle, dlopen family.
#include <string>

#include "fake_state.h"

namespace {
constexpr const char* kFrameworkSuffix = ".framework";

// The handle the fake dlopen hands out; dlsym and dlclose check they get it back.
char fakeLibrary;

// Returns the suffix for the log entry, empty when the handle is usable. The null check matters
// before the first dlopen, when issuedLibraryHandle is itself null and would match.
std::string handleProblem(const fake::detail::State& s, const void* handle) {
    if (handle == nullptr || handle != s.issuedLibraryHandle) {
        return " unknown-handle";
    }
    return s.libraryHandleClosed ? " closed-handle" : "";
}

// "<dir>/Name.framework" -> "<dir>/Name.framework/Name"
std::string executableInside(const std::string& bundlePath) {
    const auto nameStart = bundlePath.find_last_of('/') + 1;  // npos + 1 == 0
    std::string name = bundlePath.substr(nameStart);
    const std::string suffix = kFrameworkSuffix;
    // The strict size comparison keeps a folder called just ".framework" from ending up with an
    // empty name. A name without the suffix is used whole: "/a/Plain" gives "/a/Plain/Plain".
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
    }
    return bundlePath + "/" + name;
}

// Takes the mutex itself, so it must not be called with the lock held: std::mutex is not
// recursive.
void recordCall(const std::string& entry) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, entry);
}
}  // namespace

namespace platform {

std::optional<std::vector<std::string>> NSSearchPathForDirectoriesInDomains(int directory, int domainMask,
                                                                            bool expandTilde) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "NSSearchPathForDirectoriesInDomains " + std::to_string(directory) + " " +
                                      std::to_string(domainMask) + " " + (expandTilde ? "1" : "0"));
    // The script decides the answer whatever the arguments; they show up only in the log.
    return s.script.libraryDirs;
}

std::string stringByAppendingPathComponent(const std::string& path, const std::string& component) {
    recordCall("stringByAppendingPathComponent " + path + " " + component);
    // Avoids a doubled or leading slash: "/usr/lib/" and "x" give "/usr/lib/x", and an empty path
    // gives just "x".
    if (path.empty() || path.ends_with('/')) {
        return path + component;
    }
    return path + "/" + component;
}

std::optional<Bundle> bundleWithPath(const std::string& path) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "bundleWithPath " + path);
    if (s.script.bundleMissing) {
        return std::nullopt;
    }
    // The bundle carries its path, from which load and executablePath make their log entries.
    return Bundle{path};
}

bool load(const Bundle& bundle) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "load " + bundle.path);
    return s.script.loadSucceeds;
}

std::optional<std::string> executablePath(const Bundle& bundle) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    fake::detail::recordLocked(s, "executablePath " + bundle.path);
    if (s.script.executableMissing) {
        return std::nullopt;
    }
    // Worked out from the path text alone; neither the disk nor an earlier load is consulted.
    return executableInside(bundle.path);
}

void* dlopen(const char* path, int mode) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    // A null path is logged as "null", since building a std::string from a null pointer is
    // undefined.
    fake::detail::recordLocked(s, std::string("dlopen ") + (path == nullptr ? "null" : path) + " " +
                                      std::to_string(mode));
    if (s.script.dlopenFails) {
        return nullptr;
    }
    // Each successful dlopen issues the same address and clears the closed flag. There is no
    // reference count, so one dlclose closes the handle however often it was opened.
    s.issuedLibraryHandle = &fakeLibrary;
    s.libraryHandleClosed = false;
    return &fakeLibrary;
}

void* dlsym(void* handle, const char* symbol) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    // The handle is checked before logging, so a misuse shows in the entry itself, and no symbol
    // is looked up for it.
    const std::string problem = handleProblem(s, handle);
    fake::detail::recordLocked(s, std::string("dlsym ") + symbol + problem);
    if (!problem.empty()) {
        return nullptr;
    }
    const auto found = s.script.symbols.find(symbol);
    // Uses find, because operator[] would insert the missing name into the script.
    return found == s.script.symbols.end() ? nullptr : found->second;
}

int dlclose(void* handle) {
    auto& s = fake::detail::state();
    const std::lock_guard lock(s.mutex);
    const std::string problem = handleProblem(s, handle);
    fake::detail::recordLocked(s, "dlclose" + problem);
    if (!problem.empty()) {
        return -1;
    }
    // issuedLibraryHandle stays set, so a later use is logged as "closed-handle" rather than
    // "unknown-handle"; a second dlclose returns -1.
    s.libraryHandleClosed = true;
    return 0;
}

}  // namespace platform
