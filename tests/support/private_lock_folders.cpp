// Lock folders of the test process's own, in a mount namespace.
#include "private_lock_folders.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace test_support {

namespace {

constexpr const char* kLockPaths[] = {"/run/ramsweep.lock", "/dev/shm/ramsweep.lock", "/run/lock/ramsweep.lock",
                                      "/tmp/ramsweep.lock"};

struct FreshFolder {
    const char* path;
    const char* options;  // as on a Debian machine
    // Only root's runs lock there. A tmpfs another user mounts is that
    // user's, which /run never is.
    bool rootsOnly;
};
// /run first: /run/lock lies inside it and is made there.
constexpr FreshFolder kFreshFolders[] = {
    {"/run", "mode=0755,size=16m", true},
    {"/run/lock", "mode=1777,size=16m", false},
    {"/dev/shm", "mode=1777,size=16m", false},
};

std::string& reason() {
    static std::string text = "not asked for: enterPrivateLockFolders() was never called";
    return text;
}

std::string failed(const char* step, const char* path) {
    return std::string(step) + " " + path + ": " + std::strerror(errno);
}

std::string commandOf(const std::string& pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool writeFile(const char* path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

// Another user may mount only in a user namespace of its own. It maps the
// user and its group to themselves, so that the process and everything it
// starts keep their ids, files and rights; only the mounts become its own.
std::string enterOwnUserNamespace() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return failed("unshare (not root)", "CLONE_NEWUSER | CLONE_NEWNS");
    }
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        return failed("map the user to itself in", "/proc/self/uid_map");
    }
    return "";
}

// In its user namespace another user holds every capability over its own
// files (it could open its own unreadable file, as no user can). Once the
// mounts are made, or have failed, it needs none: it gives them all up.
std::string giveUpCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return ::syscall(SYS_capset, &header, none) == 0 ? "" : failed("give up the user namespace's capabilities:", "capset");
}

std::string mountFreshFolders(bool root) {
    // Without this, the fresh mounts would propagate back to the machine.
    // The kernel ignores the source and type of a propagation change;
    // valgrind's memcheck reads them, so they are named.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("make mounts private below", "/");
    }
    for (const FreshFolder& folder : kFreshFolders) {
        if (folder.rootsOnly && !root) {
            continue;
        }
        if (::mkdir(folder.path, 0755) != 0 && errno != EEXIST) {
            return failed("mkdir", folder.path);
        }
        if (::mount("tmpfs", folder.path, "tmpfs", MS_NOSUID | MS_NODEV, folder.options) != 0) {
            return failed("mount a fresh tmpfs on", folder.path);
        }
    }
    return "";
}

}  // namespace

std::string enterPrivateLockFolders() {
    std::string& why = reason();
    const bool root = ::geteuid() == 0;
    if (root) {
        why = ::unshare(CLONE_NEWNS) == 0 ? mountFreshFolders(root) : failed("unshare", "CLONE_NEWNS");
        return why;
    }
    why = enterOwnUserNamespace();
    if (why.empty()) {
        why = mountFreshFolders(root);
    }
    const std::string dropped = giveUpCapabilities();  // none to give up where unshare failed
    if (why.empty()) {
        why = dropped;
    }
    return why;
}

std::string purgeLockHolders() {
    // "1: FLOCK  ADVISORY  WRITE 4242 fd:01:123456 0 EOF": the holder's pid,
    // then the file as major:minor (hex) and inode; a waiter's line has "->"
    // after the number.
    std::vector<std::pair<std::string, const char*>> files;  // file id, path
    for (const char* path : kLockPaths) {
        struct stat status {};
        if (::stat(path, &status) == 0 && S_ISREG(status.st_mode)) {
            char fileId[64];
            std::snprintf(fileId, sizeof fileId, "%02x:%02x:%lu", ::major(status.st_dev), ::minor(status.st_dev),
                          static_cast<unsigned long>(status.st_ino));
            files.emplace_back(fileId, path);
        }
    }
    std::ostringstream holders;
    const std::string self = std::to_string(::getpid());
    std::ifstream locks("/proc/locks");
    std::string line;
    while (!files.empty() && std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        if (!(fields >> number >> kind >> mode >> access >> pid >> file) || kind != "FLOCK" || pid == self) {
            continue;
        }
        for (const auto& [fileId, path] : files) {
            if (file == fileId) {
                holders << (holders.tellp() > 0 ? "; " : "") << path << " held by " << pid << " (" << commandOf(pid)
                        << ")";
            }
        }
    }
    std::string text = holders.str();
    if (!text.empty() && !reason().empty()) {
        text += " [the tests share the machine's lock folders: " + reason() + "]";
    }
    return text;
}

}  // namespace test_support
