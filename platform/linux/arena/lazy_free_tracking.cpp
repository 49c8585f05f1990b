#include "arena/lazy_free_tracking.h"

#include <sys/mman.h>

#include <algorithm>

namespace platform {

namespace {
// The largest page the kernel may back the arena with (a transparent huge
// page): the stretch of the last touched page stays firmly held.
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;
}  // namespace

int kernelResidency(void* start, std::size_t bytes, unsigned char* pages) {
    return ::mincore(start, bytes, pages);
}

int adviseLazyFree(void* start, std::size_t bytes) {
    return ::madvise(start, bytes, MADV_FREE);
}

LazyFreeTracking::LazyFreeTracking(std::size_t pageBytes, LazyFreeKernel kernel) noexcept
    : pageBytes_(pageBytes), kernel_(kernel) {}

bool LazyFreeTracking::makeRoomForOneMore() noexcept {
    try {
        blocks_.reserve(blocks_.size() + 1);
    } catch (...) {
        return false;
    }
    return true;
}

void LazyFreeTracking::track(std::byte* start, std::size_t bytes) noexcept {
    blocks_.push_back(Block{start, bytes});  // cannot throw: room was made
}

LazyFreeTracking::Window LazyFreeTracking::look(const Block& block, std::size_t fromBytes) {
    Window window;
    const std::size_t lookBytes = std::min(kWindowPages * pageBytes_, block.bytes - fromBytes);
    window.pages = (lookBytes + pageBytes_ - 1) / pageBytes_;
    window.firstResident = window.pages;
    window.lastResident = window.pages;
    if (kernel_.residency(block.start + fromBytes, lookBytes, residency_.data()) != 0) {
        return window;  // taken as nothing touched there: the next look asks again
    }
    for (std::size_t page = 0; page < window.pages; ++page) {
        if ((residency_[page] & 1) != 0) {
            window.firstResident = std::min(window.firstResident, page);
            window.lastResident = page;
        }
    }
    return window;
}

std::size_t LazyFreeTracking::stretchStart(const Block& block, std::size_t offsetBytes) {
    const auto address = reinterpret_cast<std::uintptr_t>(block.start + offsetBytes);
    const std::uintptr_t stretch = address / kHugePageBytes * kHugePageBytes;
    const auto start = reinterpret_cast<std::uintptr_t>(block.start);
    return stretch > start ? static_cast<std::size_t>(stretch - start) : 0;
}

std::size_t LazyFreeTracking::lastSeenStretch(const Block& block) {
    return block.touchedBytes == 0 ? 0 : stretchStart(block, block.touchedBytes - 1);
}

// After a give-back, the caller's new touched part begins wherever the
// give-back passed it: at or after the stretch it was last seen in. Looks
// there first, then spends the rest of the look on a sweep over the rest of
// the block, which goes on from where the last look left it.
bool LazyFreeTracking::findRestart(Block& block, std::size_t& windowsUsed) {
    const std::size_t nearBytes = lastSeenStretch(block);
    const std::size_t windowBytes = kWindowPages * pageBytes_;
    auto foundIn = [&](std::size_t fromBytes) {
        ++windowsUsed;
        const Window window = look(block, fromBytes);
        if (window.firstResident == window.pages) {
            return false;
        }
        block.touchedBytes = fromBytes + window.firstResident * pageBytes_;
        block.lookingForRestart = false;
        if (fromBytes == nearBytes) {
            // Nothing before the caller's new start is resident: no advice needed there.
            block.markedBytes = std::max(block.markedBytes, stretchStart(block, block.touchedBytes));
        }
        return true;
    };
    if (foundIn(nearBytes)) {
        return true;
    }
    const std::size_t sweepFromBytes = std::min(block.bytes, nearBytes + windowBytes);
    const std::size_t sweepWindows = (block.bytes - sweepFromBytes + windowBytes - 1) / windowBytes;
    for (std::size_t window = 0; window < sweepWindows && windowsUsed < kWindowsPerLook; ++window) {
        if (block.sweepBytes < sweepFromBytes || block.sweepBytes >= block.bytes) {
            block.sweepBytes = sweepFromBytes;  // round again: the caller may have restarted behind the sweep
        }
        const std::size_t fromBytes = block.sweepBytes;
        block.sweepBytes += windowBytes;
        if (foundIn(fromBytes)) {
            return true;
        }
    }
    return false;
}

// Follows the touched part from where the last look ended, window by window,
// up to the first window that ends untouched.
void LazyFreeTracking::followTouchedPart(Block& block, std::size_t windowsUsed) {
    while (windowsUsed < kWindowsPerLook && block.touchedBytes < block.bytes) {
        ++windowsUsed;
        const std::size_t fromBytes = block.touchedBytes;
        const Window window = look(block, fromBytes);
        if (window.lastResident == window.pages) {
            return;  // no progress since the last look
        }
        block.touchedBytes = std::min(block.bytes, fromBytes + (window.lastResident + 1) * pageBytes_);
        if (window.lastResident + 1 < window.pages) {
            return;  // the caller has not got past this window
        }
    }
}

// The caller may still be writing the stretch of its last touched page, up to
// the block's last page: that one is small (the arena keeps the last stretch
// in small pages), so it is resident only once the caller has written it.
//
// The kernel skips a page it has not yet put on its reclaim lists: each CPU
// gathers up to 31 freshly faulted small pages before it lists them, so the
// last pages a caller touched may be skipped. The advice therefore goes over
// the stretch before once more at every marking (a whole stretch further on,
// its pages have been listed since). A finished block has no marking to come:
// its last stretch is advised again after 1, 2, 4, ... looks (a handful of
// calls in all), since when a CPU lists its gathered pages is not to be seen
// from here.
void LazyFreeTracking::markBehindFirmStretch(Block& block) {
    if (block.touchedBytes == 0) {
        return;
    }
    if (block.markedBytes == block.bytes) {
        adviseLastStretchAgain(block);
        return;
    }
    const std::size_t firmFromBytes = block.touchedBytes == block.bytes ? block.bytes : lastSeenStretch(block);
    if (firmFromBytes <= block.markedBytes) {
        return;
    }
    const std::size_t adviseFromBytes = block.markedBytes - std::min<std::size_t>(block.markedBytes, kHugePageBytes);
    (void)kernel_.advise(block.start + adviseFromBytes, firmFromBytes - adviseFromBytes);
    lazilyFreedBytes_ += firmFromBytes - block.markedBytes;
    block.markedBytes = firmFromBytes;
}

void LazyFreeTracking::adviseLastStretchAgain(Block& block) {
    if (block.looksSinceFinished >= kLooksAdvisingFinishedBlocks) {
        return;
    }
    ++block.looksSinceFinished;
    if ((block.looksSinceFinished & (block.looksSinceFinished - 1)) == 0) {  // a power of two
        const std::size_t lastStretchBytes = stretchStart(block, block.bytes - 1);
        (void)kernel_.advise(block.start + lastStretchBytes, block.bytes - lastStretchBytes);
    }
}

void LazyFreeTracking::markMovedPast() noexcept {
    for (Block& block : blocks_) {
        std::size_t windowsUsed = 0;
        if (block.lookingForRestart && !findRestart(block, windowsUsed)) {
            continue;
        }
        followTouchedPart(block, windowsUsed);
        markBehindFirmStretch(block);
    }
}

void LazyFreeTracking::noteGiveBack() noexcept {
    lazilyFreedBytes_ = 0;
    for (Block& block : blocks_) {
        // A block its caller has finished is never touched again, and one it
        // has not started is touched from its start.
        block.lookingForRestart = block.touchedBytes > 0 && block.touchedBytes < block.bytes;
        block.sweepBytes = 0;
    }
}

}  // namespace platform
