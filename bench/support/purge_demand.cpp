// The pressure purge's demand of this moment, worked out by the system's own
// code.
#include "purge_demand.h"

#include "ramsweep.h"

namespace bench {

std::optional<std::uint64_t> currentDemandBytes() {
    PhysMemoryInfo info{};
    if (GetPhysMemoryInfo(&info) != 0) {
        return std::nullopt;
    }
    return zoneAllocDemandBytes(info.freeBytes, info.inactiveBytes);
}

}  // namespace bench
