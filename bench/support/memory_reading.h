// What the benchmark watches: free memory and page cache, of the host or of
// one memory cgroup. Independent of the platform layer, so the harness
// measures ramsweep with its own eyes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

struct MemoryReading {
    std::uint64_t freeBytes;   // host: MemFree; cgroup: limit less usage
    std::uint64_t cacheBytes;  // host: Cached; cgroup: its page cache
};

// cgroupDir empty: the host (/proc/meminfo). Otherwise a cgroup v1 memory
// directory (memory.limit_in_bytes, memory.usage_in_bytes, memory.stat
// total_cache) or a v2 one (memory.max, memory.current, memory.stat file).
// nullopt when a file or a counter is missing.
std::optional<MemoryReading> readMemory(const std::string& cgroupDir);

// Parsers, apart from the reads.
std::optional<MemoryReading> parseMeminfo(const std::string& text);
// The value of "key <number>" on its own line of a memory.stat text.
std::optional<std::uint64_t> statValue(const std::string& text, const std::string& key);

}  // namespace bench
