// The memory that limits this process, discovered once and then watched.
//
// Opening the watch makes the whole discovery: /proc/meminfo, the zones' low
// watermarks, the limiting cgroup with its ancestors' limits and its siblings'
// protections (cgroup_discovery.h). It keeps open the few files whose numbers
// move during a run: the host's /proc/meminfo, the limiting group's usage and
// memory.stat, every limit file from the group up to the mount's root, and
// this process's status. A reading then preads those alone, so its cost does
// not grow with the host's mounts or cgroups.
//
// A limit that changes during the run (lowered, memory.high set, a limit
// taken off) shows in its open file, looked at every few milliseconds: that
// reading, and every one after it, is a whole discovery again, as the layout
// it was built on is gone. The
// siblings' protections, the zones' watermarks and the swap room stay as
// discovered: they bound what reclaim may take and move slowly.
//
// Where the process is short of descriptors (it may be started with only a
// handful free), the watch keeps none open and reads each file by its path,
// one at a time, as a whole reading does: slower, but it needs no more
// descriptors than a reading ever did.
//
// A /proc/meminfo that is not the kernel's (lxcfs and the like show the
// container's limit there, while /proc/zoneinfo stays the host's) is told by
// a MemTotal well below what the zones manage.
// The limiting group's counts then rule alone: the host's reserve and the
// host's counts are no measure of the container, and where no group limits
// the process the reading fails rather than guess.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/unique_fd.h"
#include "memory/file_text.h"
#include "memory/memory_state.h"

namespace platform::memory {

class MemoryWatch;

struct WatchOpening {
    int error = 0;  // as MemoryReading's
    std::unique_ptr<MemoryWatch> watch;
};

class MemoryWatch {
public:
    // How often the limit files are looked at again: each look is a pread
    // per file on the path, as dear as the counters themselves, while limits
    // change seldom. A limit lowered is seen within this time.
    static constexpr std::chrono::microseconds kLimitLookPeriod{5000};

    // The discovery, then the files kept open; keepFilesOpen false for a
    // watch that is read once.
    static WatchOpening open(const MemoryRoots& roots, std::uint64_t pageSizeBytes,
                             std::chrono::microseconds limitLookPeriod = kLimitLookPeriod,
                             bool keepFilesOpen = true);

    // One reading through the open files; safe from several threads at once.
    MemoryReading read() const;

    // RssAnon of this process's status, or nullopt.
    std::optional<std::uint64_t> processAnonBytes() const;

    // False where /proc/meminfo is not the kernel's own (see above).
    bool hostCountsApply() const { return discovered_.hostCountsApply; }

    // A file read again at each reading: through its descriptor where one
    // is kept, else by its path.
    struct KeptFile {
        std::string path;
        io::UniqueFd fd;
        FileText read() const;
    };

    struct WatchedLimit {
        KeptFile file;
        LimitFileText asDiscovered;
    };

private:
    MemoryWatch() = default;
    // Opens the files to read again; where descriptors run short it keeps
    // none and every reading goes by path. 0, or the errno of a file missing.
    int keepFilesOpen();

    MemoryRoots roots_;
    std::uint64_t pageSizeBytes_ = 0;
    MemoryState discovered_;
    KeptFile meminfo_;
    KeptFile usage_;
    KeptFile stat_;
    KeptFile status_;
    std::vector<WatchedLimit> limits_;
    std::chrono::microseconds limitLookPeriod_{0};
    // When the limits were last looked at, in steady-clock nanoseconds; the
    // first reading always looks.
    mutable std::atomic<std::int64_t> lastLimitLookNs_{INT64_MIN};
};

// Whether /proc/meminfo is the kernel's own, judged against /proc/zoneinfo:
// a MemTotal more than an eighth below the zones' managed pages is a
// container's view. (The kernel's MemTotal is what its zones manage; it may
// be above their sum, never far below.) Without managed lines (kernels before
// 3.x) meminfo is taken as the kernel's.
bool meminfoIsTheKernels(const HostMeminfo& meminfo, std::optional<std::uint64_t> managedBytes);

}  // namespace platform::memory
