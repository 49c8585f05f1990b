// The layer's safety promise over any readings the parsers accept: the free
// and inactive pages that host_statistics reports never add up to more than
// the arena would hand out (platform.h), so the largest demand of the
// pressure purge is always met whole and never more.
//
// Input: one flags byte, then the files, separated by 0x1E:
//   meminfo 0x1E zoneinfo 0x1E limit 0x1E usage 0x1E memory.stat
// flags bit 0: a limiting cgroup; bit 1: cgroup v2; bits 2-3: page size
// 4 KiB, 16 KiB, 64 KiB or 2 MiB; bits 4-5: the touch cost of a plain,
// an ASan or a TSan build (touch_cost.h); bit 6: no swap room left under
// memory.swap.max.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "memory/memory_state.h"
#include "memory/text_fields.h"

namespace {
constexpr char kSeparator = '\x1e';
constexpr std::uint64_t kPageSizes[] = {4096, 16384, 65536, 2 << 20};
constexpr std::uint64_t kTouchCostsEighths[] = {8, 9, 24, 8};

std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t end = text.find(kSeparator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + 1);
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::memory;
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::uint64_t pageBytes = kPageSizes[(flags >> 2) & 3];
    const std::uint64_t touchCostEighths = kTouchCostsEighths[(flags >> 4) & 3];
    const auto files = split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (files.size() != 5) {
        return 0;
    }

    // As readMemoryState puts a reading together.
    const auto meminfo = parseMeminfo(files[0]);
    const auto lowPages = parseZoneLowWatermarkPages(files[1]);
    if (!meminfo || !lowPages) {
        return 0;
    }
    const auto lowBytes = platform::text::checkedMultiply(*lowPages, pageBytes);
    if (!lowBytes || *lowBytes > meminfo->totalBytes) {
        return 0;
    }
    MemoryState state{*meminfo, *lowBytes, std::nullopt, true};
    if ((flags & 1) != 0) {
        const CgroupVersion version = (flags & 2) != 0 ? CgroupVersion::v2 : CgroupVersion::v1;
        const auto limit = parseCgroupLimit(files[2], version);
        const auto usage = parseCgroupBytes(files[3]);
        const auto stat = parseCgroupMemoryStat(files[4], version);
        if (!limit || !usage || !stat) {
            return 0;
        }
        if (limit->limitBytes) {
            LimitingCgroup cgroup;
            cgroup.path = "/fuzz";
            cgroup.version = version;
            cgroup.limitBytes = *limit->limitBytes;
            cgroup.usageBytes = *usage;
            cgroup.stat = *stat;
            if ((flags & 0x40) != 0) {
                cgroup.swapRoomBytes = 0;
            }
            state.cgroup = cgroup;
            // A container's meminfo (memory_watch.h): the group's counts alone.
            state.hostCountsApply = (flags & 0x80) == 0;
        }
    }

    const PageCounts pages = computePageCounts(state, pageBytes, touchCostEighths);
    // Two 32-bit counts times at most 2 MiB: well inside 64 bits.
    const std::uint64_t offeredBytes =
        (std::uint64_t{pages.freePages} + std::uint64_t{pages.inactivePages}) * pageBytes;
    // memory_state.h: touching all of it costs at most the arena's budget less the reading drift.
    const std::uint64_t budgetBytes = safeArenaBytes(state);
    const std::uint64_t allowedCostBytes = budgetBytes - std::min(budgetBytes, readingDriftBytes(state));
    const auto costBytes = memoryCostOf(offeredBytes, touchCostEighths);
    FUZZ_CHECK(costBytes && *costBytes <= allowedCostBytes);
    return 0;
}
