// The two files of /proc/self that the layer reads: cgroup and status.
// Never a crash; what is accepted keeps the parsers' promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cgroup_memory.h"
#include "fuzz_check.h"
#include "memory_counters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto cgroups = platform::memory::parseProcessCgroups(text)) {
        FUZZ_CHECK(!cgroups->v1MemoryPath || cgroups->v1MemoryPath->starts_with('/'));
        FUZZ_CHECK(!cgroups->v2Path || cgroups->v2Path->starts_with('/'));
    }
    if (const auto anonBytes = platform::memory::parseProcessAnonBytes(text)) {
        FUZZ_CHECK(*anonBytes % 1024 == 0);
        FUZZ_CHECK(text.find("RssAnon:") != std::string_view::npos);
    }
    return 0;
}
