// The host interface: page size from sysconf, page counts from /proc and the
// limiting memory cgroup (memory_state.h has the rules).
#include "memory/host_memory.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

namespace {
// Any fixed value: Linux has one host, and the handle is never checked or released.
constexpr host_t kThisHost = 1;

std::optional<std::uint64_t> pageSizeBytes() {
    const long bytes = ::sysconf(_SC_PAGESIZE);
    if (bytes <= 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(bytes);
}
}  // namespace

host_t mach_host_self() {
    return kThisHost;
}

kern_return_t host_page_size(host_t /*host*/, vm_size_t* pageSize) {
    if (pageSize == nullptr) {
        return EINVAL;
    }
    const auto bytes = pageSizeBytes();
    if (!bytes) {
        return EINVAL;
    }
    *pageSize = *bytes;
    return KERN_SUCCESS;
}

kern_return_t host_statistics(host_t /*host*/, int flavor, vm_statistics_data_t* info,
                              mach_msg_type_number_t* count) {
    return memory::hostStatisticsFrom(memory::MemoryRoots{}, memory::kTouchCostEighths, flavor, info, count);
}

namespace memory {

kern_return_t hostStatisticsFrom(const MemoryRoots& roots, std::uint64_t touchCostEighths, int flavor,
                                 vm_statistics_data_t* info, mach_msg_type_number_t* count) {
    if (flavor != HOST_VM_INFO || info == nullptr || count == nullptr || *count < HOST_VM_INFO_COUNT) {
        return EINVAL;
    }
    const auto pageBytes = pageSizeBytes();
    if (!pageBytes) {
        return EINVAL;
    }
    // The snapshot sizes the demand: from counts that are current.
    const MemoryReading reading = readCurrentMemoryState(roots, *pageBytes);
    if (reading.error != 0) {
        return reading.error;
    }
    const PageCounts pages = computePageCounts(reading.state, *pageBytes, touchCostEighths);
    *info = vm_statistics_data_t{};
    info->free_count = pages.freePages;
    info->active_count = pages.activePages;
    info->inactive_count = pages.inactivePages;
    info->wire_count = pages.wiredPages;
    *count = HOST_VM_INFO_COUNT;
    return KERN_SUCCESS;
}

}  // namespace memory
}  // namespace platform
