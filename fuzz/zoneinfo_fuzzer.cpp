// parseZoneLowWatermarkPages on any text: never a crash; a sum only from
// complete text with at least one zone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "memory/memory_counters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (platform::memory::parseZoneLowWatermarkPages(text)) {
        FUZZ_CHECK(text.ends_with('\n'));
        FUZZ_CHECK(text.find("Node") != std::string_view::npos);
        FUZZ_CHECK(text.find("low") != std::string_view::npos);
    }
    return 0;
}
