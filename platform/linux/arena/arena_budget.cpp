#include "arena/arena_budget.h"

#include <algorithm>

namespace platform {

std::uint64_t allowedArenaBytes(const ArenaBudgetStart& start, const ArenaBudgetReading& now,
                                std::uint64_t lazilyFreedBytes) {
    // The growth that safe-now lacks, less what the kernel already counts as
    // takeable; negative where the process shrank, or the kernel reclaimed.
    const std::uint64_t addedBytes = now.processAnonBytes;
    const std::uint64_t takenBytes = start.processAnonBytes + lazilyFreedBytes;
    std::uint64_t allowedNowBytes = now.safeBytes;
    if (addedBytes >= takenBytes) {
        allowedNowBytes += addedBytes - takenBytes;
    } else {
        allowedNowBytes -= std::min(allowedNowBytes, takenBytes - addedBytes);
    }
    return std::min(start.budgetBytes, allowedNowBytes);
}

}  // namespace platform
