// The guard's rules, with scripted readings: memory at the edge of its margin
// in two readings in a row is an emergency, in one it is reclaim in
// progress; a reading that fails once (a descriptor or an allocation
// the process could not get at that moment) is not, and only a run of
// failures is taken for memory at its edge. The host's free memory within its
// margin, while its cache still leaves room, turns the arena to small pages,
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "arena/arena_guard.h"

namespace {

using platform::memory::MemoryReading;

// far: plenty free. cacheOnly: little free above the watermarks, much cache
// (MemAvailable far from the margin). edge: nothing free, nothing available.
// limitAbove: plenty free, but a limit above the groups in sight reclaims.
enum class Reading { far, cacheOnly, edge, limitAbove, failed };

constexpr std::uint64_t kGiB = 1ULL << 30;

// One script at a time: the guard calls plain functions.
std::vector<Reading> gScript;
std::atomic<std::size_t> gNextReading{0};
std::atomic<int> gGiveBacks{0};

MemoryReading scriptedReading(void* /*arena*/) {
    const std::size_t index = gNextReading.fetch_add(1);
    const Reading next = index < gScript.size() ? gScript[index] : Reading::far;
    MemoryReading reading;
    if (next == Reading::failed) {
        reading.error = EMFILE;
        return reading;
    }
    reading.state.host.totalBytes = 8 * kGiB;
    reading.state.lowWatermarkBytes = 64ULL << 20;
    switch (next) {
        case Reading::far:
            reading.state.host.freeBytes = 6 * kGiB;
            reading.state.host.availableBytes = 6 * kGiB;
            break;
        case Reading::limitAbove:
            reading.state.host.freeBytes = 6 * kGiB;
            reading.state.host.availableBytes = 6 * kGiB;
            reading.state.reclaimAboveSeen = true;
            break;
        case Reading::cacheOnly:
            reading.state.host.freeBytes = reading.state.lowWatermarkBytes + (16ULL << 20);
            reading.state.host.availableBytes = 5 * kGiB;
            break;
        default:
            break;
    }
    return reading;
}

void countGiveBack(void* /*arena*/) {
    ++gGiveBacks;
}

std::atomic<int> gSmallPageSwitches{0};

void countSmallPages(void* /*arena*/) {
    ++gSmallPageSwitches;
}

struct GuardCase {
    std::string name;
    std::vector<Reading> script;
    int giveBacks;
    int smallPageSwitches;
};

void PrintTo(const GuardCase& guardCase, std::ostream* out) {
    *out << guardCase.name;
}

std::vector<Reading> repeated(Reading reading, std::size_t count) {
    return std::vector<Reading>(count, reading);
}

std::vector<Reading> joined(std::initializer_list<std::vector<Reading>> parts) {
    std::vector<Reading> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

class GuardGiveBack : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardGiveBack, FollowsTheReadings) {
    gScript = GetParam().script;
    gNextReading = 0;
    gGiveBacks = 0;
    gSmallPageSwitches = 0;
    {
        platform::ArenaGuard guard(platform::ArenaCare{countGiveBack, scriptedReading, countSmallPages}, nullptr, 2);
        ASSERT_TRUE(guard.watching());
        // Past the script's end every reading is far from the edge; two more
        // readings than the script make sure its last one was acted on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (gNextReading.load() < gScript.size() + 2 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(gNextReading.load(), gScript.size() + 2) << "the guard stopped reading";
    }
    EXPECT_EQ(gGiveBacks.load(), GetParam().giveBacks);
    EXPECT_EQ(gSmallPageSwitches.load(), GetParam().smallPageSwitches);
}

INSTANTIATE_TEST_SUITE_P(
    ArenaGuard, GuardGiveBack,
    ::testing::Values(GuardCase{"AtTheEdge", {Reading::far, Reading::edge, Reading::edge}, 1, 1},
                      // Reclaim in progress hides memory for a moment: one reading alone is no emergency.
                      GuardCase{"OneReadingAtTheEdge", {Reading::far, Reading::edge, Reading::far}, 0, 1},
                      // A hidden limit reclaiming: the first sign gives back.
                      GuardCase{"LimitAboveReclaimingOnce", {Reading::far, Reading::limitAbove, Reading::far}, 1, 0},
                      GuardCase{"EdgeTwiceAFailedReadingBetween",
                                {Reading::edge, Reading::failed, Reading::edge, Reading::far}, 0, 1},
                      GuardCase{"OneFailedReading", {Reading::far, Reading::failed, Reading::far}, 0, 0},
                      GuardCase{"SevenFailedInARow", joined({repeated(Reading::failed, 7), {Reading::far}}), 0, 0},
                      GuardCase{"FailuresBrokenByAGoodReading",
                                joined({repeated(Reading::failed, 5), {Reading::far}, repeated(Reading::failed, 5)}),
                                0, 0},
                      GuardCase{"EightFailedInARow", repeated(Reading::failed, 8), 1, 0},
                      GuardCase{"SixteenFailedInARow", repeated(Reading::failed, 16), 2, 0},
                      GuardCase{"HostFreeShortCacheLeft", {Reading::far, Reading::cacheOnly}, 0, 1},
                      GuardCase{"HostFreeShortThenFreedAgain",
                                {Reading::cacheOnly, Reading::far, Reading::cacheOnly, Reading::edge, Reading::edge}, 1,
                                1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
