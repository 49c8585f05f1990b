// The host's memory counters from /proc: parsing (pure, from the file's text)
// apart from reading, so that a table of strings can test every rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::memory {

// The /proc/meminfo lines that the page counts and the arena budget use, in bytes.
struct HostMeminfo {
    std::uint64_t totalBytes = 0;               // MemTotal
    std::uint64_t freeBytes = 0;                // MemFree
    std::uint64_t availableBytes = 0;           // MemAvailable: the kernel's own estimate of
                                                // what can be allocated without swapping
    std::uint64_t activeAnonBytes = 0;          // Active(anon)
    std::uint64_t inactiveAnonBytes = 0;        // Inactive(anon)
    std::uint64_t activeFileBytes = 0;          // Active(file)
    std::uint64_t inactiveFileBytes = 0;        // Inactive(file)
    std::uint64_t unevictableBytes = 0;         // Unevictable (mlocked, ramfs, ...)
    std::uint64_t dirtyBytes = 0;               // Dirty
    std::uint64_t writebackBytes = 0;           // Writeback
    std::uint64_t swapTotalBytes = 0;           // SwapTotal
    std::uint64_t swapFreeBytes = 0;            // SwapFree
    std::uint64_t slabUnreclaimableBytes = 0;   // SUnreclaim
    std::uint64_t kernelStackBytes = 0;         // KernelStack
    std::uint64_t pageTablesBytes = 0;          // PageTables
};

// nullopt when any line is malformed (junk, trailing text, a unit other than
// kB), a field above is missing or repeated, kB * 1024 overflows 64 bits, the
// text is empty or cut short, or a value is absurd: MemTotal zero, any memory
// count above MemTotal, SwapFree above SwapTotal.
std::optional<HostMeminfo> parseMeminfo(std::string_view text);

// The same lines without the test of absurd values: a /proc/meminfo that a
// container's file system shows instead of the kernel's (lxcfs) may scale a
// few of them to the container and leave the others at the host's.
std::optional<HostMeminfo> parseMeminfoFields(std::string_view text);

// Whether the values hang together as the kernel's own do (none absurd, see parseMeminfo).
bool meminfoIsSelfConsistent(const HostMeminfo& meminfo);

// The sum over all zones of /proc/zoneinfo's "low" watermark, in pages: the
// reserve below which kswapd starts reclaiming, and which allocations without
// reclaim do not dip into. nullopt when a zone has no "low" line or has two,
// a value is junk, the sum overflows, or there is no zone at all.
std::optional<std::uint64_t> parseZoneLowWatermarkPages(std::string_view text);

// The sum over all zones of /proc/zoneinfo's "managed" pages: the memory the
// kernel's page allocator manages, which its MemTotal counts. nullopt when no
// zone has the line (older kernels), a value is junk or the sum overflows.
std::optional<std::uint64_t> parseZoneManagedPages(std::string_view text);

// The most per-CPU page sets ("cpu: N" lines) that one zone of /proc/zoneinfo
// lists: the kernel lists one per online CPU. 0 where no zone lists any
// (older kernels, trimmed copies); never a failure, as nothing depends on it
// being exact.
std::uint32_t parseZoneProcessorCount(std::string_view text);

// The "some" line's total= of a pressure stall file (/proc/pressure/memory,
// a v2 group's memory.pressure): the microseconds in which at least one task
// stalled on memory, reclaim and compaction among it. nullopt when there is
// no such line or its total is not a number.
std::optional<std::uint64_t> parseSomeStallMicroseconds(std::string_view text);

// The "RssAnon:" line of /proc/self/status in bytes, or nullopt.
std::optional<std::uint64_t> parseProcessAnonBytes(std::string_view statusText);

}  // namespace platform::memory
