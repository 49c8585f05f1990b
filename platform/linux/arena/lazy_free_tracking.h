// Which pages of the arena's blocks the kernel may reclaim by itself
// (MADV_FREE), and the search for how far each block's caller has got.
//
// A block's caller touches it from its start onwards, one page after the
// other (the pressure purge writes one byte per 4096-byte page in ascending
// order), so the touched part of a block is its resident part, found with
// mincore from where the last look ended. What lies before the 2 MiB stretch
// of the last touched page is advised lazily freeable: that stretch may be a
// huge page the caller is still writing, and a write after MADV_FREE makes a
// page firmly held again. Once the caller has finished its block (its last
// page is resident: the arena keeps a block's last stretch in small pages),
// that stretch is marked too. What stays firmly held is the stretch each
// caller is writing, and for a few looks the last pages a caller touched,
// until the kernel has put them on its reclaim lists (markBehindFirmStretch).
//
// Only the block's own caller may make its pages resident: a block starts a
// 2 MiB stretch of its own and shares no huge page with another (the arena
// hands them out so). A neighbour's huge page that held the block's tail would
// read as the caller's progress, and pages marked before the caller wrote
// them would stay firmly held once written.
//
// The guard looks every millisecond, under the arena's lock, so a look must
// cost the same for a block of 1 GiB as for one of 64 GiB: it looks at a few
// windows of pages per block at most, and stops at the first window that ends
// untouched. A caller that made no progress (stalled in reclaim, throttled,
// starved, or not started yet) costs one window a look.
//
// After a give-back (every page back to the kernel at once, MADV_DONTNEED)
// nothing is resident; each caller goes on from wherever it was when the
// give-back passed its position, which may lie well beyond the last look when
// the give-back was slow. The search then looks, each time, at the window
// where the caller was last seen, and spends the rest of the look's windows
// on a sweep that cycles over the rest of the block, so that a caller who
// restarted anywhere further on is found within a few looks, while a look
// still costs kWindowsPerLook windows at most.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Fills one byte per page of [start, start + bytes), bit 0 set where the page
// is resident (mincore(2)'s contract). 0, or -1 with errno set.
using ResidencyQuery = int (*)(void* start, std::size_t bytes, unsigned char* pages);
// Lets the kernel reclaim [start, start + bytes) lazily. 0, or -1 with errno set.
using LazyFreeAdvice = int (*)(void* start, std::size_t bytes);

int kernelResidency(void* start, std::size_t bytes, unsigned char* pages);  // mincore
int adviseLazyFree(void* start, std::size_t bytes);                         // madvise(MADV_FREE)

// The kernel calls the tracking makes; tests script them.
struct LazyFreeKernel {
    ResidencyQuery residency = kernelResidency;
    LazyFreeAdvice advise = adviseLazyFree;
};

class LazyFreeTracking {
public:
    // One window of pages: what a single residency query looks at (16 MiB of 4 KiB pages).
    static constexpr std::size_t kWindowPages = 4096;
    // The most windows one look spends on a block: 128 MiB of 4 KiB pages a
    // millisecond, far more than a caller touches in that time.
    static constexpr std::size_t kWindowsPerLook = 8;
    // How long a finished block's last stretch is advised again, now and
    // then: about four seconds of looks.
    static constexpr std::size_t kLooksAdvisingFinishedBlocks = 4096;

    explicit LazyFreeTracking(std::size_t pageBytes, LazyFreeKernel kernel = {}) noexcept;

    // Makes room to track one more block, so that track() cannot fail; false
    // when there is no memory for it.
    bool makeRoomForOneMore() noexcept;
    // Starts watching a block of whole pages, once room was made for it.
    void track(std::byte* start, std::size_t bytes) noexcept;

    // One look: marks lazily freeable what each block's caller has moved past.
    void markMovedPast() noexcept;
    // Every page of every block has gone back to the kernel.
    void noteGiveBack() noexcept;

    // What was advised lazily freeable since the last give-back: at most what
    // the kernel still holds of it (it may have reclaimed some meanwhile).
    std::uint64_t lazilyFreedBytes() const noexcept { return lazilyFreedBytes_; }

    // How far block number `index` (in the order tracked) was marked, from its start.
    std::size_t markedBytes(std::size_t index) const noexcept { return blocks_[index].markedBytes; }

private:
    struct Block {
        std::byte* start;
        std::size_t bytes;
        // [start, start + markedBytes) is advised lazily freeable.
        std::size_t markedBytes = 0;
        // Where the touched part ended at the last look.
        std::size_t touchedBytes = 0;
        // Set by a give-back until the caller is found again.
        bool lookingForRestart = false;
        // The next window the restart sweep looks at.
        std::size_t sweepBytes = 0;
        // Looks since the whole block was marked, up to kLooksAdvisingFinishedBlocks.
        std::size_t looksSinceFinished = 0;
    };

    struct Window {
        std::size_t firstResident = 0;  // page index; == pages when none
        std::size_t lastResident = 0;   // page index; == pages when none
        std::size_t pages = 0;
    };

    Window look(const Block& block, std::size_t fromBytes);
    // The offset of the 2 MiB stretch that holds offsetBytes (0 where it begins before the block).
    static std::size_t stretchStart(const Block& block, std::size_t offsetBytes);
    // The stretch of the last touched page: the caller may still be writing it.
    static std::size_t lastSeenStretch(const Block& block);
    bool findRestart(Block& block, std::size_t& windowsUsed);
    void followTouchedPart(Block& block, std::size_t windowsUsed);
    void markBehindFirmStretch(Block& block);
    void adviseLastStretchAgain(Block& block);

    std::size_t pageBytes_;
    LazyFreeKernel kernel_;
    std::vector<Block> blocks_;
    std::uint64_t lazilyFreedBytes_ = 0;
    std::array<unsigned char, kWindowPages> residency_{};
};

}  // namespace platform
