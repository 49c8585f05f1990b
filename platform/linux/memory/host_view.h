// The host's own view of its memory: /proc/meminfo and the zones'
// watermarks, read whole, and whether meminfo is the kernel's or a
// container's (lxcfs).
#pragma once

#include <cstdint>
#include <optional>

#include "memory/memory_counters.h"
#include "memory/memory_state.h"

namespace platform::memory {

struct HostView {
    int error = 0;
    HostMeminfo meminfo;
    std::uint64_t lowWatermarkBytes = 0;
    bool kernels = true;  // meminfo is the kernel's own
    std::uint32_t onlineProcessors = 0;
};

// meminfo and zoneinfo under roots.procRoot; error set where either cannot be
// read or makes no sense. pageSizeBytes converts the zones' pages.
HostView readHostView(const MemoryRoots& roots, std::uint64_t pageSizeBytes);

// Whether /proc/meminfo is the kernel's own, judged against /proc/zoneinfo:
// a MemTotal more than an eighth below the zones' managed pages is a
// container's view. (The kernel's MemTotal is what its zones manage; it may
// be above their sum, never far below.) Without managed lines (kernels before
// 3.x) meminfo is taken as the kernel's.
bool meminfoIsTheKernels(const HostMeminfo& meminfo, std::optional<std::uint64_t> managedBytes);

}  // namespace platform::memory
