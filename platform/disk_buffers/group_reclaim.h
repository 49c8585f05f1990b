// Reclaiming one cgroup v2 group's file cache through its memory.reclaim,
// which takes pages from that group and its descendants alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::disk_buffers {

// What memory.reclaim is asked for: the group's file pages (memory.stat's
// active_file + inactive_file), with "swappiness=0" so that the kernel takes
// no anonymous memory, or the byte count alone.
std::string reclaimRequest(std::uint64_t fileBytes, bool withSwappiness);

// Whether a reclaim in the group may push anonymous memory out to swap: the
// machine has swap (hostSwapTotalBytes, /proc/meminfo's SwapTotal; unknown
// counts as some), and the group and its ancestors leave swap room
// (swapRoomBytes: the least memory.swap.max room among them; none when none
// limits swap). A group under memory.swap.max 0 swaps nothing.
bool groupMaySwap(std::optional<std::uint64_t> hostSwapTotalBytes, std::optional<std::uint64_t> swapRoomBytes);

// One write of a request to memory.reclaim: 0, or its errno.
using ReclaimWrite = std::function<int(const std::string& request)>;

// Asks for fileBytes with "swappiness=0". Kernels before 6.12 refuse the
// argument (EINVAL), and without it they reclaim anonymous memory as well as
// file pages, swapping it out, whatever amount is asked for: whenever the
// active file pages outweigh the inactive ones, the kernel scans both. So the
// request is then the byte count alone only where the group cannot swap
// (maySwap false), and otherwise nothing: EOPNOTSUPP. EAGAIN from the kernel
// (it reclaimed less than asked: pages in use, or written back too late) is
// no failure: what could be dropped was dropped. Returns 0 or the errno.
int askMemoryReclaim(std::uint64_t fileBytes, bool maySwap, const ReclaimWrite& write);

// Reclaims the file cache of the group at groupDirectory: opens its
// memory.reclaim for writing (a caller without the right stops here, before
// any flush), flushes the file systems of this mount namespace
// (plugin/file_system_flush.h: never a network, FUSE or automount one) when
// the group holds dirty or writeback pages (reclaim cannot drop them until
// they are written, and a machine-wide sync would also flush every other
// workload's files), then asks as askMemoryReclaim does. swapRoomBytes is the
// discovery's (groupMaySwap); the machine's swap is procRoot's
// proc/meminfo. Returns 0, or the errno of the step that failed.
int reclaimGroupFileCache(const std::string& groupDirectory, std::optional<std::uint64_t> swapRoomBytes = std::nullopt,
                          const std::string& procRoot = "/");

}  // namespace platform::disk_buffers
