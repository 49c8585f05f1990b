// One round of asking again for a finished block's taken pages (taken_back.h).
#include "arena/taken_back.h"

#include <sys/mman.h>

#include <array>

#include "arena/page_sizes.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace platform {

namespace {
// A whole stretch of 4 KiB pages: the residency of one stretch fits at once.
constexpr std::size_t kMostStretchPages = kHugePageBytes / 4096;

// A page that is not resident reads as zero, so writing a zero byte into it
// changes nothing a caller could read; it only makes the kernel supply it.
// Where MADV_POPULATE_WRITE is unknown (before 5.14), that is how the pages
// are asked for.
void touchGonePages(std::byte* stretch, const unsigned char* residency, std::size_t pages, std::size_t pageBytes) {
    for (std::size_t page = 0; page < pages; ++page) {
        if ((residency[page] & 1) == 0) {
            *reinterpret_cast<volatile unsigned char*>(stretch + page * pageBytes) = 0;
        }
    }
}
}  // namespace

int kernelResidency(void* start, std::size_t bytes, unsigned char* pages) {
    return ::mincore(start, bytes, pages);
}

int populateForWriting(void* start, std::size_t bytes) {
    return ::madvise(start, bytes, MADV_POPULATE_WRITE);
}

std::size_t askAgainForTakenPages(std::byte* block, std::size_t bytes, std::size_t stretchBytes,
                                  std::size_t pageBytes, const TakenBackKernel& kernel) {
    std::array<unsigned char, kMostStretchPages> residency{};
    std::size_t askedBytes = 0;
    for (std::size_t offset = 0; offset < bytes; offset += stretchBytes) {
        const std::size_t lengthBytes = std::min(stretchBytes, bytes - offset);
        const std::size_t pages = (lengthBytes + pageBytes - 1) / pageBytes;
        if (pages > residency.size() || kernel.residency(block + offset, lengthBytes, residency.data()) != 0) {
            return askedBytes;  // no sight of the pages: nothing is asked blindly
        }
        std::size_t gonePages = 0;
        for (std::size_t page = 0; page < pages; ++page) {
            gonePages += (residency[page] & 1) == 0 ? 1 : 0;
        }
        if (gonePages == 0) {
            continue;
        }
        if (kernel.populate(block + offset, lengthBytes) != 0) {
            touchGonePages(block + offset, residency.data(), pages, pageBytes);
        }
        // Advice only: refused, the stretch stays firm until the guard's give-back or the arena's end.
        (void)kernel.advise(block + offset, lengthBytes);
        askedBytes += gonePages * pageBytes;
    }
    return askedBytes;
}

}  // namespace platform
