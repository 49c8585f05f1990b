// Reclaiming one cgroup v2 group's file cache through its memory.reclaim,
// which takes pages from that group and its descendants alone.
#pragma once

#include <cstdint>
#include <string>

namespace platform::disk_buffers {

// What memory.reclaim is asked for: the group's file pages (memory.stat's
// active_file + inactive_file), with "swappiness=0" so that the kernel takes
// no anonymous memory. Kernels before 6.12 take no argument and refuse it
// with EINVAL; the request is then the byte count alone, which the file
// counts bound.
std::string reclaimRequest(std::uint64_t fileBytes, bool withSwappiness);

// Reclaims the file cache of the group at groupDirectory: opens its
// memory.reclaim for writing (a caller without the right stops here, before
// any flush), flushes the file systems of this mount namespace
// (plugin/file_system_flush.h: never a network, FUSE or automount one) when
// the group holds dirty or writeback pages (reclaim cannot drop them
// until they are written, and a machine-wide sync would also flush every
// other workload's files), then writes the request. Returns 0, or the errno
// of the step that failed. EAGAIN from the kernel (it reclaimed less than
// asked: pages in use, or written back too late) is no failure: what could be
// dropped was dropped.
int reclaimGroupFileCache(const std::string& groupDirectory, const std::string& procRoot = "/");

}  // namespace platform::disk_buffers
