// Asking again for the pages of a finished block that the kernel took back.
//
// Reclaim under a limit takes from every group below it in proportion, and
// from the lists of one group in age order: where the cache lies in another
// group than the purge (a sibling container, a host-wide run from a service's
// group), about half of what the purge's faults make the kernel reclaim is
// the purge's own lazily freeable pages, which the kernel took in place of
// cache. A block whose caller has finished it is therefore looked over, and
// its pages that are gone are faulted in again (the kernel writes zeros, as
// on the first touch) and marked lazily freeable again, stretch by stretch,
// so that what stays firmly held is still one stretch at a time. Each round
// takes about half of what is left from the other groups' cache; the rounds
// end when the kernel took back little, or after a few, and never begin
// while the blocks no longer fit what is safe (another process took the room,
// and the kernel the pages for it) or after a give-back.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform {

// The kernel calls a round makes; tests script them. 0, or -1 with errno set.
struct TakenBackKernel {
    // mincore(2): bit 0 of pages[i] set where page i is resident.
    int (*residency)(void* start, std::size_t bytes, unsigned char* pages);
    // Faults [start, start + bytes) in for writing, writing nothing (MADV_POPULATE_WRITE).
    int (*populate)(void* start, std::size_t bytes);
    // MADV_FREE.
    int (*advise)(void* start, std::size_t bytes);
};

int kernelResidency(void* start, std::size_t bytes, unsigned char* pages);
int populateForWriting(void* start, std::size_t bytes);

// One round over [block, block + bytes): every stretch with pages that are
// not resident is faulted in and advised lazily freeable again. The bytes
// faulted in again; 0 where the kernel answered no residency (nothing is
// faulted then). stretchBytes is a multiple of pageBytes, at most 2 MiB.
std::size_t askAgainForTakenPages(std::byte* block, std::size_t bytes, std::size_t stretchBytes,
                                  std::size_t pageBytes, const TakenBackKernel& kernel);

// A caller's rounds end once one faults in less than this share of its block
// again and every other caller has finished too; until then it looks again
// every millisecond (for 200 ms at most), as the others' faults go on taking
// from its block. And after a few rounds in any case.
inline constexpr std::size_t kTakenBackShareToGoOn = 64;
inline constexpr int kMostAskingRounds = 12;
inline constexpr int kMostIdleLooks = 200;
inline constexpr std::chrono::milliseconds kIdleLookPause{1};

}  // namespace platform
