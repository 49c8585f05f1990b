// Ways to map anonymous memory for a purge, and the purge's own write
// pattern over it, each phase timed: the probes that choose the arena's
// mapping policy and the floor that ramsweep is measured against.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bench {

enum class MappingPolicy {
    SmallPages,      // plain mmap: 4 KiB faults (THP is in "madvise" mode)
    HugePageAdvice,  // mmap + madvise(MADV_HUGEPAGE): 2 MiB faults
    Populate,        // mmap(MAP_POPULATE): the kernel faults it all in, one thread
    PopulateHuge,    // mmap + MADV_HUGEPAGE + MADV_POPULATE_WRITE: MAP_POPULATE
                     // faults in before any advice can be given, so the
                     // populate comes after the advice, as a second call
};

std::optional<MappingPolicy> parseMappingPolicy(std::string_view name);
const char* mappingPolicyName(MappingPolicy policy);

// What the threads do with the memory they have written.
enum class TouchNet {
    None,      // nothing: it stays firmly held until the unmap
    LazyFree,  // each 2 MiB stretch a thread has finished is marked lazily
               // freeable (MADV_FREE) right behind it, so the kernel could
               // take it back at any moment: the net ramsweep carries
};

std::optional<TouchNet> parseTouchNet(std::string_view name);

struct TouchTimings {
    double mapSeconds;    // mmap, advice and any populate
    double touchSeconds;  // the threads' writes, one byte per 4096-byte page
    double unmapSeconds;  // munmap of the whole region
};

// Maps byteCount bytes by the policy, has threadCount threads write byte
// i mod 256 at offset i * 4096 of their own equal share (as a pressure worker
// does), then unmaps. With the lazily freeable net, the shares are whole
// 2 MiB stretches (within one stretch of each other), so that no huge page
// holds two threads' pages. nullopt when the mapping fails.
std::optional<TouchTimings> touchRegion(MappingPolicy policy, std::uint64_t byteCount,
                                        unsigned threadCount, TouchNet net = TouchNet::None);

}  // namespace bench
