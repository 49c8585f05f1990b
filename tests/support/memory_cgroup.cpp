// A memory cgroup of the test's own with a limit, created and removed by the
// test.
#include "memory_cgroup.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace test_support {

namespace {
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";
constexpr auto kEmptyTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool containsWord(const std::string& text, std::string_view word) {
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        if (token == word) {
            return true;
        }
    }
    return false;
}

// The value after `name` on the line that starts with it ("name value").
std::optional<std::uint64_t> namedValue(const std::string& text, std::string_view name) {
    std::istringstream in(text);
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

struct OwnGroup {
    std::string directory;  // where the test's groups are made
    MemoryCgroup::Version version;
    std::string mountPoint;  // of the hierarchy that holds it
};

// The cgroup2 mount that offers the memory controller: the root on a pure v2
// machine, "unified" on a hybrid one.
std::optional<std::string> v2MemoryMount() {
    for (const std::string& mount : {std::string(kCgroupRoot), std::string(kCgroupRoot) + "/unified"}) {
        const auto controllers = readText(mount + "/cgroup.controllers");
        if (controllers && containsWord(*controllers, "memory")) {
            return mount;
        }
    }
    return std::nullopt;
}

bool passesMemoryDown(const std::string& directory) {
    const auto delegated = readText(directory + "/cgroup.subtree_control");
    return delegated && containsWord(*delegated, "memory");
}

}  // namespace

std::optional<std::string> v2ParentFor(const std::string& ownDirectory, const std::string& mountRoot,
                                       std::string& whyNot) {
    // The test process's own group, when it passes memory to its children
    // (a delegated subtree does).
    if (passesMemoryDown(ownDirectory)) {
        return ownDirectory;
    }
    // Otherwise the root: a group that holds processes cannot pass a
    // controller down (no internal processes), but the root is exempt, and
    // systemd enables memory there on every ordinary v2 machine. A group
    // directly under it is limited by nothing but its own limit.
    if (passesMemoryDown(mountRoot) ||
        (writeText(mountRoot + "/cgroup.subtree_control", "+memory") && passesMemoryDown(mountRoot))) {
        return mountRoot;
    }
    whyNot = "neither the v2 group " + ownDirectory + " nor the mount root " + mountRoot +
             " passes the memory controller to its children (cgroup.subtree_control)";
    return std::nullopt;
}

namespace {

// Where this process's test groups go, from /proc/self/cgroup: under its own
// v1 memory group, or on v2 under the group v2ParentFor picks.
std::optional<OwnGroup> ownMemoryGroup(std::string& whyNot) {
    const auto self = readText("/proc/self/cgroup");
    if (!self) {
        whyNot = "no /proc/self/cgroup";
        return std::nullopt;
    }
    std::istringstream lines(*self);
    std::string line;
    std::optional<std::string> v2Path;
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::istringstream list(controllers);
        std::string controller;
        while (std::getline(list, controller, ',')) {
            if (controller == "memory") {
                const std::string mount = std::string(kCgroupRoot) + "/memory";
                const std::string directory = mount + path;
                if (isDirectory(directory)) {
                    return OwnGroup{directory, MemoryCgroup::Version::v1, mount};
                }
            }
        }
        if (line.starts_with("0::")) {
            v2Path = path;
        }
    }
    const auto mount = v2Path ? v2MemoryMount() : std::nullopt;
    if (!mount) {
        whyNot = "no memory cgroup controller is mounted at " + std::string(kCgroupRoot);
        return std::nullopt;
    }
    const std::string ownDirectory = *mount + (*v2Path == "/" ? "" : *v2Path);
    const auto parent = v2ParentFor(ownDirectory, *mount, whyNot);
    if (!parent) {
        return std::nullopt;
    }
    return OwnGroup{*parent, MemoryCgroup::Version::v2, *mount};
}

std::string uniqueName() {
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return "ramsweep-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(now % 1000000);
}
}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::create(std::uint64_t limitBytes, std::string& whyNot) {
    if (::geteuid() != 0) {
        whyNot = "creating a memory cgroup needs root";
        return nullptr;
    }
    const auto own = ownMemoryGroup(whyNot);
    if (!own) {
        return nullptr;
    }
    const std::string path = own->directory + "/" + uniqueName();
    if (::mkdir(path.c_str(), 0755) != 0) {
        whyNot = "mkdir " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<MemoryCgroup> group(new MemoryCgroup(path, own->version, own->mountPoint));
    const bool v1 = own->version == Version::v1;
    if (!writeText(path + (v1 ? "/memory.limit_in_bytes" : "/memory.max"), std::to_string(limitBytes))) {
        whyNot = "cannot set the limit of " + path;
        return nullptr;  // the destructor removes the group
    }
    if (!v1) {
        (void)writeText(path + "/memory.swap.max", "0");  // absent without swap accounting
    }
    return group;
}

MemoryCgroup::~MemoryCgroup() {
    const auto deadline = std::chrono::steady_clock::now() + kEmptyTimeout;
    for (;;) {
        const auto pids = processes();
        if (pids.empty() || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        for (const pid_t pid : pids) {
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // A group's page cache does not stop its removal; the kernel hands the
    // charge to the parent. EBUSY comes only while a process is still leaving.
    while (::rmdir(path_.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool MemoryCgroup::addProcess(pid_t pid) const {
    return writeText(procsFile(), std::to_string(pid));
}

std::vector<pid_t> MemoryCgroup::processes() const {
    std::vector<pid_t> pids;
    const auto text = readText(procsFile());
    if (!text) {
        return pids;
    }
    std::istringstream in(*text);
    pid_t pid = 0;
    while (in >> pid) {
        pids.push_back(pid);
    }
    return pids;
}

std::optional<std::uint64_t> MemoryCgroup::statValue(std::string_view name) const {
    const auto text = readText(path_ + "/memory.stat");
    return text ? namedValue(*text, name) : std::nullopt;
}

std::optional<std::uint64_t> MemoryCgroup::cacheBytes() const {
    return statValue(version_ == Version::v1 ? "total_cache" : "file");
}

std::optional<std::uint64_t> MemoryCgroup::inactiveFileBytes() const {
    return statValue(version_ == Version::v1 ? "total_inactive_file" : "inactive_file");
}

std::optional<std::uint64_t> MemoryCgroup::usageBytes() const {
    return numberIn(version_ == Version::v1 ? "/memory.usage_in_bytes" : "/memory.current");
}

bool MemoryCgroup::resetPeakUsage() const {
    return writeText(path_ + (version_ == Version::v1 ? "/memory.max_usage_in_bytes" : "/memory.peak"),
                     version_ == Version::v1 ? "0" : "reset");
}

std::optional<std::uint64_t> MemoryCgroup::peakUsageBytes() const {
    return numberIn(version_ == Version::v1 ? "/memory.max_usage_in_bytes" : "/memory.peak");
}

std::optional<std::uint64_t> MemoryCgroup::numberIn(const char* fileName) const {
    const auto text = readText(path_ + fileName);
    if (!text) {
        return std::nullopt;
    }
    try {
        return std::stoull(*text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> MemoryCgroup::oomKillCount() const {
    const auto text = readText(path_ + (version_ == Version::v1 ? "/memory.oom_control" : "/memory.events"));
    return text ? namedValue(*text, "oom_kill") : std::nullopt;
}

}  // namespace test_support
