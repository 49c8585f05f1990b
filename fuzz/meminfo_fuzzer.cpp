// parseMeminfo on any text: never a crash, and a reading it accepts is sound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "memory/memory_counters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto meminfo = platform::memory::parseMeminfo(text);
    if (!meminfo) {
        return 0;
    }
    // The promises of memory_counters.h: no zero total, no count above it,
    // no free swap above total swap, and kB converted exactly.
    FUZZ_CHECK(meminfo->totalBytes > 0);
    for (const std::uint64_t bytes :
         {meminfo->freeBytes, meminfo->availableBytes, meminfo->activeAnonBytes, meminfo->inactiveAnonBytes,
          meminfo->activeFileBytes, meminfo->inactiveFileBytes, meminfo->unevictableBytes, meminfo->dirtyBytes,
          meminfo->writebackBytes, meminfo->slabUnreclaimableBytes, meminfo->kernelStackBytes,
          meminfo->pageTablesBytes}) {
        FUZZ_CHECK(bytes <= meminfo->totalBytes);
        FUZZ_CHECK(bytes % 1024 == 0);
    }
    FUZZ_CHECK(meminfo->swapFreeBytes <= meminfo->swapTotalBytes);
    FUZZ_CHECK(text.ends_with('\n'));
    return 0;
}
