// GetPhysMemoryInfo: one reading of the page size and one of the page counts.
#include "ramsweep.h"

using namespace platform;

std::int32_t GetPhysMemoryInfo(PhysMemoryInfo* info) {
    if (info == nullptr) {
        return -1;
    }

    vm_size_t pageSize = 0;
    kern_return_t result = host_page_size(mach_host_self(), &pageSize);
    if (result != KERN_SUCCESS) {
        NSLog("[%s] get page size fail: %d", "GetPhysMemoryInfo", result);
        return -1;
    }

    vm_statistics_data_t stats{};
    mach_msg_type_number_t count = HOST_VM_INFO_COUNT;
    result = host_statistics(mach_host_self(), HOST_VM_INFO, &stats, &count);
    if (result != KERN_SUCCESS) {
        NSLog("[%s] get host statics fail: %d", "GetPhysMemoryInfo", result);
        return -1;
    }

    // Widened before the multiply: 2^20 pages of 4 KiB must give 2^32, not 0.
    info->freeBytes = std::uint64_t{stats.free_count} * pageSize;
    info->inactiveBytes = std::uint64_t{stats.inactive_count} * pageSize;
    info->activeBytes = std::uint64_t{stats.active_count} * pageSize;
    info->wiredBytes = std::uint64_t{stats.wire_count} * pageSize;
    return 0;
}
