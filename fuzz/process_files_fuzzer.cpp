// The files of /proc/self that the layer reads: cgroup, mountinfo and status,
// and the mapping of a process's group onto each memory mount found.
// Never a crash; what is accepted keeps the parsers' promises.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memory/cgroup_discovery.h"
#include "memory/cgroup_memory.h"
#include "fuzz_check.h"
#include "memory/memory_counters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto cgroups = platform::memory::parseProcessCgroups(text)) {
        FUZZ_CHECK(!cgroups->v1MemoryPath || cgroups->v1MemoryPath->starts_with('/'));
        FUZZ_CHECK(!cgroups->v2Path || cgroups->v2Path->starts_with('/'));
    }
    if (const auto mounts = platform::memory::parseMemoryMounts(text)) {
        for (const auto& mount : *mounts) {
            FUZZ_CHECK(mount.root.starts_with('/') && mount.mountPoint.starts_with('/'));
            // Mapped below its own root, a group is never above it.
            for (const std::string_view group :
                 {std::string_view("/"), std::string_view("/a/../b"), text.substr(0, 64)}) {
                if (const auto below = platform::memory::groupPathUnderMount(group, mount.root)) {
                    FUZZ_CHECK(!below->starts_with('/') && !below->ends_with('/'));
                    const std::string wrapped = "/" + *below + "/";
                    FUZZ_CHECK(wrapped.find("/../") == std::string::npos && wrapped.find("/./") == std::string::npos);
                }
            }
        }
    }
    if (const auto anonBytes = platform::memory::parseProcessAnonBytes(text)) {
        FUZZ_CHECK(*anonBytes % 1024 == 0);
        FUZZ_CHECK(text.find("RssAnon:") != std::string_view::npos);
    }
    return 0;
}
