// A memory cgroup of the test's own, for every test that demands real memory:
// created with a limit, so that whatever runs inside can press only on that
// limit and never on the machine, and removed again (its processes killed
// first) when the object goes. On v1 it is a child of the test process's own
// memory group; on v2 see v2ParentFor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class MemoryCgroup {
public:
    enum class Version { v1, v2 };

    // A new group limited to limitBytes (no swap where the kernel lets us say
    // so), or null with whyNot set: not root, no memory controller, or on v2
    // no group that passes the controller to its children. Tests skip then.
    static std::unique_ptr<MemoryCgroup> create(std::uint64_t limitBytes, std::string& whyNot);

    // Kills every process still inside, waits until the group is empty, removes it.
    ~MemoryCgroup();
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;

    const std::string& path() const { return path_; }
    Version version() const { return version_; }
    // Where the group's hierarchy is mounted (/sys/fs/cgroup/memory on v1).
    const std::string& mountPoint() const { return mountPoint_; }
    std::string procsFile() const { return path_ + "/cgroup.procs"; }

    // Moves the process in. Only memory it touches from then on is charged here.
    bool addProcess(pid_t pid) const;
    std::vector<pid_t> processes() const;

    // A line of memory.stat by its name, as the kernel writes it.
    std::optional<std::uint64_t> statValue(std::string_view name) const;
    // The page cache charged here (v1 total_cache, v2 file).
    std::optional<std::uint64_t> cacheBytes() const;
    // Inactive file pages (v1 total_inactive_file, v2 inactive_file).
    std::optional<std::uint64_t> inactiveFileBytes() const;
    // Everything charged here (v1 memory.usage_in_bytes, v2 memory.current).
    std::optional<std::uint64_t> usageBytes() const;
    // Starts the peak usage afresh (v1 memory.max_usage_in_bytes, v2
    // memory.peak, which kernels before 6.12 cannot reset); false if it can't.
    bool resetPeakUsage() const;
    // The most ever charged here since creation or the last reset.
    std::optional<std::uint64_t> peakUsageBytes() const;
    // The OOM kills inside this group so far (v1 memory.oom_control, v2 memory.events).
    std::optional<std::uint64_t> oomKillCount() const;

private:
    MemoryCgroup(std::string path, Version version, std::string mountPoint)
        : path_(std::move(path)), version_(version), mountPoint_(std::move(mountPoint)) {}

    // The one number a control file of the group holds.
    std::optional<std::uint64_t> numberIn(const char* fileName) const;

    std::string path_;
    Version version_;
    std::string mountPoint_;
};

// On v2, the group the test's groups are made in: the test process's own
// group when it passes memory to its children (a delegated subtree), else the
// mount root, where memory is enabled (or is enabled now) and the rule against
// processes in inner groups does not apply. nullopt, with whyNot, when neither.
std::optional<std::string> v2ParentFor(const std::string& ownDirectory, const std::string& mountRoot,
                                       std::string& whyNot);

}  // namespace test_support
