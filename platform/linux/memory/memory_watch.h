// The memory that limits this process, discovered once and then watched.
//
// Opening the watch makes the whole discovery: /proc/meminfo, the zones' low
// watermarks, the limiting cgroup with its ancestors' limits and its siblings'
// protections (cgroup_discovery.h). It keeps open the few files whose numbers
// move during a run: the host's /proc/meminfo, the limiting group's usage and
// memory.stat, every limit file from the group up to the mount's root,
// /proc/self/cgroup, and this process's status. A reading then preads those
// alone, so its cost does not grow with the host's mounts or cgroups.
//
// The world may change during a run: a limit lowered, memory.high set, a
// limit taken off, or the process moved to another group. Every few
// milliseconds one reading looks at the limit files and /proc/self/cgroup
// (on v1 below hidden groups also at the limit above the mount, in the
// process's own group's hierarchical_memory_limit, whichever limit binds;
// where that limit is the one chosen, every reading sees it in the limiting
// group's memory.stat); when one has changed, or cannot be
// read, that reading and every one after it, from any thread, discovers the
// layout again, until a layout read after the change is in place. No reading
// that starts after a change is seen uses the layout from before it. The
// siblings' protections, the zones' watermarks and the swap room are read
// again only with the layout: they bound what reclaim may take and move
// slowly.
//
// Where the limit that binds cannot be known (a v2 group below groups it
// cannot see, whatever limit is in sight: cgroup_discovery.h's
// limitAboveUnknown), what is in sight is only an upper bound. At the same
// looks the watch reads the top group's memory.pressure: stall in that group
// while the host's free memory is above its margin and the group in sight is
// far from its own limit is reclaim that no limit in sight explains, a limit
// above reclaiming. From then on every reading says so (MemoryState's
// reclaimAboveSeen), and leaves no room at all. v1 has no stall of a group's
// own: below hidden groups where some limit is set on the way up
// (hierarchical_memory_limit), the sign is the process's own group's file
// cache falling by a MiB or more between two looks, on the same terms.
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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io/unique_fd.h"
#include "memory/file_text.h"
#include "memory/host_view.h"
#include "memory/memory_state.h"

namespace platform::memory {

class MemoryWatch;

struct WatchOpening {
    int error = 0;  // as MemoryReading's
    std::unique_ptr<MemoryWatch> watch;
};

class MemoryWatch {
public:
    // How often the limit files and /proc/self/cgroup are looked at again:
    // each look is a pread per file, as dear as the counters themselves,
    // while limits change and processes move seldom. A change is seen
    // within this time.
    static constexpr std::chrono::microseconds kLimitLookPeriod{5000};
    // Where the limit above is unknown: the stall in the top group's
    // memory.pressure between two looks that counts as that limit
    // reclaiming. A limit reclaiming holds the faulting threads for most of
    // the time; a fault that compacts memory for a huge page stalls far
    // less.
    static constexpr std::chrono::microseconds kReclaimAboveStall{1000};

    // The discovery, then the files kept open; keepFilesOpen false for a
    // watch that is read once.
    static WatchOpening open(const MemoryRoots& roots, std::uint64_t pageSizeBytes,
                             std::chrono::microseconds limitLookPeriod = kLimitLookPeriod,
                             bool keepFilesOpen = true);
    ~MemoryWatch();
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    // One reading through the open files; safe from several threads at once.
    MemoryReading read() const;

    // RssAnon of this process's status, or nullopt.
    std::optional<std::uint64_t> processAnonBytes() const;

    // False where /proc/meminfo is not the kernel's own (see above).
    bool hostCountsApply() const;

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
    struct Layout;

    MemoryWatch() = default;
    // The discovery, and a layout of the files to read again: 0 or the errno.
    static int discoverLayout(const MemoryRoots& roots, std::uint64_t pageSizeBytes, bool keepFilesOpen,
                              std::uint64_t changesBefore, std::shared_ptr<Layout>& layout);
    std::shared_ptr<const Layout> layout() const;
    // Whether this reading looks at the limits: one reading per period.
    bool timeToLook() const;
    // A layout discovered now, put in place of the one in use unless a
    // newer one is there already, and the reading through it.
    MemoryReading readAfterChange() const;
    void watchReclaimAbove(const Layout& layout, const MemoryState& state) const;
    void watchStallAbove(const Layout& layout, const MemoryState& state) const;
    void watchCacheFallAbove(const Layout& layout, const MemoryState& state) const;

    MemoryRoots roots_;
    std::uint64_t pageSizeBytes_ = 0;
    std::chrono::microseconds limitLookPeriod_{0};
    bool keepFilesOpen_ = true;
    KeptFile status_;
    mutable std::mutex layoutMutex_;
    mutable std::shared_ptr<const Layout> layout_;  // guarded by layoutMutex_
    // How many changes readings have seen; a layout discovered before the
    // last of them is out of date.
    mutable std::atomic<std::uint64_t> changesSeen_{0};
    // When the limits were last looked at, in steady-clock nanoseconds; the
    // first reading always looks.
    mutable std::atomic<std::int64_t> lastLimitLookNs_{INT64_MIN};
    mutable std::atomic<bool> reclaimAboveSeen_{false};
};


}  // namespace platform::memory
