// The search for the touched part of the arena's blocks, with scripted
// residency: a caller writes its block from a starting page forward, one page
// after the other, and the kernel reports resident exactly what it wrote. A
// look must cost a bounded number of pages whatever the block's size, stop at
// an untouched stretch, and find a caller again after a give-back wherever it
// went on.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arena/lazy_free_tracking.h"

namespace {

using platform::LazyFreeTracking;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kKiB = std::size_t{1} << 10;
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kStretch = 2 * kMiB;
constexpr std::size_t kWindowBytes = LazyFreeTracking::kWindowPages * kPage;
constexpr std::size_t kMostPagesPerLook = LazyFreeTracking::kWindowPages * LazyFreeTracking::kWindowsPerLook;

// What the kernel reports: [fromBytes, toBytes) of the block is resident.
struct Written {
    std::size_t fromBytes = 0;
    std::size_t toBytes = 0;
};

// One script at a time: the tracking calls plain functions.
struct Kernel {
    std::byte* blockStart = nullptr;
    std::size_t blockBytes = 0;
    Written written;
    std::size_t pagesLookedAt = 0;
    // Advice that reached the stretch the caller is writing, or past it.
    std::size_t adviceOnTheFirmStretch = 0;
    std::size_t adviceCalls = 0;
} gKernel;

int scriptedResidency(void* start, std::size_t bytes, unsigned char* pages) {
    const auto fromBytes = static_cast<std::size_t>(static_cast<std::byte*>(start) - gKernel.blockStart);
    const std::size_t count = (bytes + kPage - 1) / kPage;
    for (std::size_t page = 0; page < count; ++page) {
        const std::size_t offset = fromBytes + page * kPage;
        pages[page] = offset >= gKernel.written.fromBytes && offset < gKernel.written.toBytes ? 1 : 0;
    }
    gKernel.pagesLookedAt += count;
    return 0;
}

// The caller writes the stretch of its last written page until it has
// written the block's last page.
int acceptedAdvice(void* start, std::size_t bytes) {
    ++gKernel.adviceCalls;
    const std::size_t frontierBytes = gKernel.written.toBytes;
    if (frontierBytes < gKernel.blockBytes) {
        const std::size_t firmFromBytes = frontierBytes == 0 ? 0 : (frontierBytes - 1) / kStretch * kStretch;
        const auto endBytes = static_cast<std::size_t>(static_cast<std::byte*>(start) - gKernel.blockStart) + bytes;
        if (endBytes > firmFromBytes && gKernel.written.toBytes > gKernel.written.fromBytes) {
            ++gKernel.adviceOnTheFirmStretch;
        }
    }
    return 0;
}

// Address space for the block, never touched: the tracking only passes its
// addresses to the scripted kernel. Starts on a 2 MiB boundary, as the
// arena's reservation does.
class AddressSpace {
public:
    explicit AddressSpace(std::size_t bytes) : bytes_(bytes + kStretch) {
        raw_ = ::mmap(nullptr, bytes_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~AddressSpace() {
        if (raw_ != MAP_FAILED) {
            ::munmap(raw_, bytes_);
        }
    }
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;
    std::byte* start() const {
        if (raw_ == MAP_FAILED) {
            return nullptr;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(raw_);
        return reinterpret_cast<std::byte*>((address + kStretch - 1) / kStretch * kStretch);
    }

private:
    std::size_t bytes_;
    void* raw_;
};

struct SearchCase {
    std::string name;
    std::size_t blockBytes;
    // What the caller wrote before the first looks.
    std::size_t firstFrontierBytes;
    bool giveBack;
    // What the kernel shows while the caller waits, for this many looks...
    std::size_t waitingLooks;
    Written whileWaiting;
    // ...and after it went on.
    Written afterwards;
    // The pages one look may cost, at most, while the caller waits.
    std::size_t mostPagesPerWaitingLook;
    std::size_t expectedMarkedBytes;
    std::size_t expectedLazilyFreedBytes;
};

void PrintTo(const SearchCase& searchCase, std::ostream* out) {
    *out << searchCase.name;
}

// The stretch of the last written page stays firm; everything before it is marked...
constexpr std::size_t markedBehind(std::size_t frontierBytes) {
    return frontierBytes == 0 ? 0 : (frontierBytes - 1) / kStretch * kStretch;
}

// ...and all of a block whose caller has written its last page.
constexpr std::size_t markedAt(std::size_t frontierBytes, std::size_t blockBytes) {
    return frontierBytes == blockBytes ? blockBytes : markedBehind(frontierBytes);
}

class TouchedPartSearch : public ::testing::TestWithParam<SearchCase> {
protected:
    // Looks until the marking has not moved for a few looks in a row, and
    // returns the most pages a look cost.
    std::size_t lookUntilSettled(LazyFreeTracking& tracking) {
        std::size_t mostPages = 0;
        std::size_t unchangedLooks = 0;
        for (int look = 0; look < 10'000 && unchangedLooks < 600; ++look) {
            const std::size_t markedBefore = tracking.markedBytes(0);
            gKernel.pagesLookedAt = 0;
            tracking.markMovedPast();
            mostPages = std::max(mostPages, gKernel.pagesLookedAt);
            unchangedLooks = tracking.markedBytes(0) == markedBefore ? unchangedLooks + 1 : 0;
        }
        return mostPages;
    }
};

TEST_P(TouchedPartSearch, CostsBoundedLooksAndFindsTheCaller) {
    const SearchCase& c = GetParam();
    AddressSpace space(c.blockBytes);
    ASSERT_NE(space.start(), nullptr);
    gKernel = Kernel{space.start(), c.blockBytes, Written{0, c.firstFrontierBytes}, 0, 0, 0};

    LazyFreeTracking tracking(kPage, platform::LazyFreeKernel{scriptedResidency, acceptedAdvice});
    ASSERT_TRUE(tracking.makeRoomForOneMore());
    tracking.track(space.start(), c.blockBytes);
    EXPECT_LE(lookUntilSettled(tracking), kMostPagesPerLook);
    EXPECT_EQ(tracking.markedBytes(0), markedAt(c.firstFrontierBytes, c.blockBytes));

    if (c.giveBack) {
        tracking.noteGiveBack();
    }
    gKernel.written = c.whileWaiting;
    std::size_t mostWaitingPages = 0;
    for (std::size_t look = 0; look < c.waitingLooks; ++look) {
        gKernel.pagesLookedAt = 0;
        tracking.markMovedPast();
        mostWaitingPages = std::max(mostWaitingPages, gKernel.pagesLookedAt);
    }
    EXPECT_LE(mostWaitingPages, c.mostPagesPerWaitingLook) << "a look while the caller waits";

    gKernel.written = c.afterwards;
    EXPECT_LE(lookUntilSettled(tracking), kMostPagesPerLook);
    EXPECT_EQ(tracking.markedBytes(0) / kMiB, c.expectedMarkedBytes / kMiB) << "MiB marked";
    EXPECT_EQ(tracking.lazilyFreedBytes() / kMiB, c.expectedLazilyFreedBytes / kMiB) << "MiB lazily freed";
    EXPECT_EQ(gKernel.adviceOnTheFirmStretch, 0u) << "advice reached the stretch the caller was writing";
}

constexpr std::size_t kFrontier = 40 * kMiB;
constexpr std::size_t kOneWindow = LazyFreeTracking::kWindowPages;

INSTANTIATE_TEST_SUITE_P(
    LazyFreeTracking, TouchedPartSearch,
    ::testing::Values(
        // No progress: one window a look, for a small block as for a huge one.
        SearchCase{"NoProgressSmallBlock", kGiB, kFrontier, false, 50, {0, kFrontier}, {0, kFrontier}, kOneWindow,
                   markedBehind(kFrontier), markedBehind(kFrontier)},
        SearchCase{"NoProgressHugeBlock", 64 * kGiB, kFrontier, false, 50, {0, kFrontier}, {0, kFrontier},
                   kOneWindow, markedBehind(kFrontier), markedBehind(kFrontier)},
        SearchCase{"NotStartedYet", 64 * kGiB, 0, false, 50, {0, 0}, {0, 300 * kMiB}, kOneWindow,
                   markedBehind(300 * kMiB), markedBehind(300 * kMiB)},
        // The frontier inside a window, and exactly on a window's end.
        SearchCase{"FrontierMidWindow", 64 * kGiB, 2 * kWindowBytes + 5 * kMiB + 3 * kPage, false, 50,
                   {0, 2 * kWindowBytes + 5 * kMiB + 3 * kPage}, {0, 900 * kMiB + kPage}, kOneWindow,
                   markedBehind(900 * kMiB + kPage), markedBehind(900 * kMiB + kPage)},
        SearchCase{"FrontierOnWindowBoundary", 64 * kGiB, 2 * kWindowBytes, false, 50, {0, 2 * kWindowBytes},
                   {0, 5 * kWindowBytes}, kOneWindow, markedBehind(5 * kWindowBytes),
                   markedBehind(5 * kWindowBytes)},
        // After a give-back the caller has not restarted yet, then goes on
        // from where it was: the pages before it are not resident and are not
        // counted as lazily freed again.
        SearchCase{"GiveBackCallerNotYetRestarted", 64 * kGiB, kFrontier, true, 500, {0, 0},
                   {kFrontier - kPage, kFrontier + 300 * kMiB}, kMostPagesPerLook, markedBehind(kFrontier + 300 * kMiB),
                   markedBehind(kFrontier + 300 * kMiB) - markedBehind(kFrontier)},
        // ...or restarts far from where it was last seen (a slow give-back),
        // after the sweep has gone past that place.
        SearchCase{"GiveBackCallerRestartsBehindTheSweep", 4 * kGiB, kFrontier, true, 100, {0, 0},
                   {kGiB, kGiB + 100 * kMiB}, kMostPagesPerLook, markedBehind(kGiB + 100 * kMiB),
                   markedBehind(kGiB + 100 * kMiB) - markedBehind(kFrontier)},
        // After a give-back the caller is already far ahead by the next look.
        SearchCase{"GiveBackCallerFarAhead", 64 * kGiB, kFrontier, true, 0, {0, 0},
                   {kFrontier + kMiB, kFrontier + 3 * kGiB}, kMostPagesPerLook, markedBehind(kFrontier + 3 * kGiB),
                   markedBehind(kFrontier + 3 * kGiB) - markedBehind(kFrontier + kMiB)},
        SearchCase{"GiveBackCallerRestartedFarAway", 64 * kGiB, kFrontier, true, 0, {0, 0},
                   {2 * kGiB, 2 * kGiB + 64 * kMiB}, kMostPagesPerLook, markedBehind(2 * kGiB + 64 * kMiB),
                   markedBehind(2 * kGiB + 64 * kMiB) - markedBehind(kFrontier)},
        // A caller that had finished its block before the give-back is left alone.
        SearchCase{"GiveBackAfterTheCallerFinished", 256 * kMiB, 256 * kMiB, true, 50, {0, 0}, {0, 0}, 0,
                   256 * kMiB, 0},
        // A caller that finished its block: its last stretch is marked too.
        SearchCase{"CallerFinished", 64 * kMiB + 12 * kKiB, 64 * kMiB, false, 50, {0, 64 * kMiB},
                   {0, 64 * kMiB + 12 * kKiB}, kOneWindow, 64 * kMiB + 12 * kKiB, 64 * kMiB + 12 * kKiB}),
    [](const auto& info) { return info.param.name; });

// A finished block's last pages may have been skipped by the kernel (not yet
// on its reclaim lists): its last stretch is advised again, but only a
// handful of times however long the arena lives.
TEST(LazyFreeTracking, AdvisesAFinishedBlockAgainAFewTimesOnly) {
    constexpr std::size_t kBlockBytes = 64 * kMiB + 12 * kKiB;
    AddressSpace space(kBlockBytes);
    ASSERT_NE(space.start(), nullptr);
    gKernel = Kernel{space.start(), kBlockBytes, Written{0, kBlockBytes}, 0, 0, 0};
    LazyFreeTracking tracking(kPage, platform::LazyFreeKernel{scriptedResidency, acceptedAdvice});
    ASSERT_TRUE(tracking.makeRoomForOneMore());
    tracking.track(space.start(), kBlockBytes);

    tracking.markMovedPast();
    ASSERT_EQ(tracking.markedBytes(0), kBlockBytes);
    ASSERT_EQ(gKernel.adviceCalls, 1u);
    for (int look = 0; look < 100'000; ++look) {
        tracking.markMovedPast();
    }
    EXPECT_GE(gKernel.adviceCalls, 1u + 5u) << "advised again at least over the first few dozen looks";
    EXPECT_LE(gKernel.adviceCalls, 1u + 16u) << "advised again at every look";
    EXPECT_EQ(tracking.lazilyFreedBytes(), kBlockBytes) << "advised again, counted once";
}

}  // namespace
