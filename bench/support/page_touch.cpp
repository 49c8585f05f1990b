// The timed ways to map and touch anonymous memory that the probes compare.
#include "page_touch.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#ifndef MADV_POPULATE_WRITE
// The number is part of the kernel's interface, so a build against older headers can still ask a
// newer kernel for it.
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace bench {
namespace {

constexpr std::uint64_t kPageBytes = 4096;
// A transparent huge page can only sit on a 2 MiB boundary.
constexpr std::uint64_t kHugePageBytes = 2u << 20;

// The steady clock does not jump when the system time is set, so a phase cannot come out negative.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void writeOneBytePerPage(unsigned char* share, std::uint64_t pageCount) {
    for (std::uint64_t i = 0; i < pageCount; ++i) {
        // A write, because merely reading untouched anonymous memory can map the shared zero page
        // and take no real memory. The index restarts in each share; page 257 gets the value 1.
        share[i * kPageBytes] = static_cast<unsigned char>(i);
    }
}

// The same writes over a share that starts on a 2 MiB boundary, each stretch
// marked lazily freeable as soon as its last page is written.
void writeMarkingBehind(unsigned char* share, std::uint64_t pageCount) {
    constexpr std::uint64_t kPagesPerStretch = kHugePageBytes / kPageBytes;
    for (std::uint64_t stretch = 0; stretch < pageCount; stretch += kPagesPerStretch) {
        // The last stretch may be short: 600 pages are written as 0 to 511 and then 512 to 599.
        const std::uint64_t end = std::min(pageCount, stretch + kPagesPerStretch);
        for (std::uint64_t i = stretch; i < end; ++i) {
            share[i * kPageBytes] = static_cast<unsigned char>(i);
        }
        // The mark has to follow the writes, since a later write to a page cancels its lazy
        // freeing. Marking a full stretch at once also spares the kernel from splitting a huge
        // page.
        madvise(share + stretch * kPageBytes, (end - stretch) * kPageBytes, MADV_FREE);
    }
}

// Maps length bytes starting on a 2 MiB boundary, so that huge pages can cover
// all of it, as the arena does.
unsigned char* mapAligned(std::uint64_t length, bool populate) {
    // The extra 2 MiB guarantee that an aligned start with length bytes behind it lies inside the
    // reservation, wherever the kernel puts it.
    const std::uint64_t reserveBytes = length + kHugePageBytes;
    void* raw = mmap(nullptr, reserveBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto rawAddress = reinterpret_cast<std::uintptr_t>(raw);
    // Rounds up to the next boundary: 0x7f0000123000 becomes 0x7f0000200000, which leaves a head
    // of 0xDD000 bytes and a tail of 0x123000.
    const std::uintptr_t alignedAddress = (rawAddress + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t headBytes = alignedAddress - rawAddress;
    // munmap rejects a length of zero, so an address that was already aligned skips this; its tail
    // is then the full 2 MiB.
    if (headBytes != 0) {
        munmap(raw, headBytes);
    }
    const std::uintptr_t tailBytes = kHugePageBytes - headBytes;
    if (tailBytes != 0) {
        // munmap needs a page-aligned address, so length must be a multiple of the page size.
        // touchRegion rounds it up before calling.
        munmap(reinterpret_cast<void*>(alignedAddress + length), tailBytes);
    }
    auto* region = reinterpret_cast<unsigned char*>(alignedAddress);
    if (populate) {
        // MAP_FIXED over the reservation keeps the alignment and faults it all in now.
        void* fixed = mmap(region, length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1, 0);
        if (fixed == MAP_FAILED) {
            // Head and tail are already given back, so only the aligned middle is left to release.
            munmap(region, length);
            return nullptr;
        }
    }
    return region;
}

}  // namespace

// Compares against mappingPolicyName, so each spelling is kept in one place. A new policy must
// also be added to the list here, or its name will not parse.
std::optional<MappingPolicy> parseMappingPolicy(std::string_view name) {
    for (MappingPolicy policy : {MappingPolicy::SmallPages, MappingPolicy::HugePageAdvice,
                                 MappingPolicy::Populate, MappingPolicy::PopulateHuge}) {
        if (name == mappingPolicyName(policy)) {
            return policy;
        }
    }
    return std::nullopt;
}

std::optional<TouchNet> parseTouchNet(std::string_view name) {
    if (name == "none") {
        return TouchNet::None;
    }
    if (name == "lazy-free") {
        return TouchNet::LazyFree;
    }
    return std::nullopt;
}

const char* mappingPolicyName(MappingPolicy policy) {
    switch (policy) {
        case MappingPolicy::SmallPages: return "4k";
        case MappingPolicy::HugePageAdvice: return "huge";
        case MappingPolicy::Populate: return "populate";
        case MappingPolicy::PopulateHuge: return "populate-huge";
    }
    // The switch has no default, which lets the compiler warn when a new policy has no name.
    return "?";
}

// Runs three phases, each with its own start time: map, touch, unmap. The caller never sees the
// region; only the timings leave this function.
std::optional<TouchTimings> touchRegion(MappingPolicy policy, std::uint64_t byteCount,
                                        unsigned threadCount, TouchNet net) {
    // Both ways of sharing out the pages divide by the thread count.
    if (threadCount == 0) {
        threadCount = 1;
    }
    // Rounds up to whole pages: 4097 bytes become 8192. Zero stays zero and counts as a success
    // with empty timings, not as a failed mapping.
    const std::uint64_t length = (byteCount + kPageBytes - 1) / kPageBytes * kPageBytes;
    if (length == 0) {
        return TouchTimings{0, 0, 0};
    }
    TouchTimings timings{};

    auto start = std::chrono::steady_clock::now();
    unsigned char* region = mapAligned(length, policy == MappingPolicy::Populate);
    if (region == nullptr) {
        return std::nullopt;
    }
    // The advice has to come before the first fault, because the kernel picks the page size when
    // it faults a page in. Populating first would fill the region before the advice could count.
    if (policy == MappingPolicy::HugePageAdvice || policy == MappingPolicy::PopulateHuge) {
        madvise(region, length, MADV_HUGEPAGE);
    }
    if (policy == MappingPolicy::PopulateHuge) {
        madvise(region, length, MADV_POPULATE_WRITE);
    }
    // For the two populate policies this phase carries the cost of the faults, which the others
    // pay in the touch phase. Only the sum of the phases compares policies fairly.
    timings.mapSeconds = secondsSince(start);

    start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    if (net == TouchNet::LazyFree) {
        const std::uint64_t pageCount = length / kPageBytes;
        const std::uint64_t pagesPerStretch = kHugePageBytes / kPageBytes;
        const std::uint64_t stretchCount = (pageCount + pagesPerStretch - 1) / pagesPerStretch;
        for (unsigned n = 0; n < threadCount; ++n) {
            // Multiplying before dividing makes each share end where the next begins. With 5
            // stretches and 2 threads, the first takes pages 0 to 1023 and the second starts at
            // 1024. With more threads than stretches some shares are empty, which the writer
            // handles.
            const std::uint64_t firstPage = stretchCount * n / threadCount * pagesPerStretch;
            const std::uint64_t endPage =
                std::min(pageCount, stretchCount * (n + 1) / threadCount * pagesPerStretch);
            workers.emplace_back(writeMarkingBehind, region + firstPage * kPageBytes,
                                 endPage - firstPage);
        }
    } else {
        const std::uint64_t sharePages = length / kPageBytes / threadCount;
        for (unsigned n = 0; n < threadCount; ++n) {
            workers.emplace_back(writeOneBytePerPage, region + n * sharePages * kPageBytes, sharePages);
        }
    }
    // All threads must be done before the region is unmapped, or a late write would crash.
    // Starting and joining them is part of the touch time.
    for (auto& worker : workers) {
        worker.join();
    }
    timings.touchSeconds = secondsSince(start);

    start = std::chrono::steady_clock::now();
    munmap(region, length);
    timings.unmapSeconds = secondsSince(start);
    return timings;
}

}  // namespace bench
