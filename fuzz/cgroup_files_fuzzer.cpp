// The memory cgroup's files, v1 and v2 alike: the first byte picks the
// version, the rest is the file. Never a crash; no value at or above 2^62
// (the parsers' bound, which keeps the layer's sums from overflowing).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "memory/cgroup_memory.h"
#include "fuzz_check.h"

namespace {
constexpr std::uint64_t kBound = std::uint64_t{1} << 62;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    using platform::memory::CgroupVersion;
    const CgroupVersion version = (data[0] & 1) != 0 ? CgroupVersion::v2 : CgroupVersion::v1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    if (const auto limit = platform::memory::parseCgroupLimit(text, version)) {
        FUZZ_CHECK(!limit->limitBytes || *limit->limitBytes < kBound);
    }
    if (const auto bytes = platform::memory::parseCgroupBytes(text)) {
        FUZZ_CHECK(*bytes < kBound);
    }
    if (const auto stat = platform::memory::parseCgroupMemoryStat(text, version)) {
        for (const std::uint64_t value :
             {stat->activeAnonBytes, stat->inactiveAnonBytes, stat->activeFileBytes, stat->inactiveFileBytes,
              stat->unevictableBytes, stat->dirtyBytes, stat->writebackBytes}) {
            FUZZ_CHECK(value < kBound);
        }
    }
    return 0;
}
