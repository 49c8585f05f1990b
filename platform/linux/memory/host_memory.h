// host_statistics over any tree of /proc and cgroup files and any touch cost,
// so that tests can run the whole path, error codes included, against
// fixtures, with the same numbers in plain and sanitized builds.
#pragma once

#include "memory/state_reading.h"
#include "platform.h"

namespace platform::memory {

kern_return_t hostStatisticsFrom(const MemoryRoots& roots, std::uint64_t touchCostEighths, int flavor,
                                 vm_statistics_data_t* info, mach_msg_type_number_t* count);

}  // namespace platform::memory
