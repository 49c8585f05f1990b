// The arena's budget and the stretch its workers write before they mark it (arena_budget.h).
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

namespace {
constexpr std::uint64_t kFirmShareOfBudget = 16;
constexpr std::size_t kFewestStretchPages = 16;
}  // namespace

std::size_t firmStretchBytes(std::uint64_t budgetBytes, std::uint64_t processors, std::size_t pageBytes,
                             std::size_t hugePageBytes) {
    const std::uint64_t firmBytes = budgetBytes / kFirmShareOfBudget;
    const std::uint64_t callers = std::max<std::uint64_t>(processors, 1);
    const std::size_t fewestBytes = pageBytes * kFewestStretchPages;
    std::size_t stretchBytes = hugePageBytes;
    while (stretchBytes > fewestBytes && stretchBytes > firmBytes / callers) {
        stretchBytes /= 2;
    }
    return std::max(stretchBytes, std::min(fewestBytes, hugePageBytes));
}

}  // namespace platform
