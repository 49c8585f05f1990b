// The arena's budget from scripted readings: what the process touched since
// the arena was made is added back to what is safe now, and the pages marked
// lazily freeable, which the kernel already counts as takeable, only once.
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "arena/arena_budget.h"
#include "arena/lazy_free_marking.h"

namespace {

using platform::ArenaBudgetReading;
using platform::ArenaBudgetStart;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Made with 1000 MiB safe while the process held 100 MiB.
constexpr ArenaBudgetStart kStart{1000 * kMiB, 100 * kMiB};

struct BudgetCase {
    std::string name;
    ArenaBudgetReading now;
    std::uint64_t lazilyFreedBytes;
    std::uint64_t allowedBytes;
};

void PrintTo(const BudgetCase& budgetCase, std::ostream* out) {
    *out << budgetCase.name;
}

class ArenaBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(ArenaBudget, CountsWhatTheArenaHoldsOnce) {
    const BudgetCase& c = GetParam();
    EXPECT_EQ(platform::allowedArenaBytes(kStart, c.now, c.lazilyFreedBytes) / kMiB, c.allowedBytes / kMiB)
        << "MiB allowed";
}

INSTANTIATE_TEST_SUITE_P(
    Arena, ArenaBudget,
    ::testing::Values(
        BudgetCase{"NothingTouched", {1000 * kMiB, 100 * kMiB}, 0, 1000 * kMiB},
        // 400 MiB of the arena's blocks touched and firmly held.
        BudgetCase{"TouchedPagesAddedBack", {600 * kMiB, 500 * kMiB}, 0, 1000 * kMiB},
        // 300 MiB of those marked lazily freeable: counted by the kernel as
        // takeable again, and still in the process's memory.
        BudgetCase{"LazilyFreedPagesCountedOnce", {900 * kMiB, 500 * kMiB}, 300 * kMiB, 1000 * kMiB},
        // Another program then takes 200 MiB: the next block must see it.
        BudgetCase{"AnotherProgramTookMemory", {700 * kMiB, 500 * kMiB}, 300 * kMiB, 800 * kMiB},
        BudgetCase{"AnotherProgramTookLessThanTheLazyPages", {850 * kMiB, 500 * kMiB}, 300 * kMiB, 950 * kMiB},
        // The kernel reclaimed 100 MiB of the lazily freeable pages: free now,
        // and gone from the process. The budget errs low by them, never high.
        BudgetCase{"KernelReclaimedSomeLazyPages", {900 * kMiB, 400 * kMiB}, 300 * kMiB, 900 * kMiB},
        BudgetCase{"ProcessShrank", {1050 * kMiB, 50 * kMiB}, 0, 1000 * kMiB},
        BudgetCase{"NothingSafeNow", {0, 100 * kMiB}, 300 * kMiB, 0}),
    [](const auto& info) { return info.param.name; });

// The stretch a worker writes before it marks it: one per processor stays
// within a sixteenth of the budget, huge pages wherever they fit, and never
// below 16 pages.
TEST(FirmStretch, OnePerProcessorFitsASixteenthOfTheBudget) {
    struct Case {
        const char* why;
        std::uint64_t budgetMiB;
        std::uint64_t processors;
        std::size_t stretchKiB;
    };
    const Case cases[] = {
        {"a 512 MiB group on 2 CPUs: huge pages", 480, 2, 2048},
        {"a 512 MiB group on 15 CPUs: still huge pages", 480, 15, 2048},
        {"a 512 MiB group on 16 CPUs: half a huge page", 480, 16, 1024},
        {"a 512 MiB group on 256 CPUs: 64 KiB", 480, 256, 64},
        {"a 64 MiB group on 256 CPUs: the fewest pages", 56, 256, 64},
        {"a host of 200 GiB on 256 CPUs: huge pages", 200 * 1024, 256, 2048},
        {"no processor counted: as one", 480, 0, 2048},
        {"no budget at all: the fewest pages", 0, 4, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(platform::firmStretchBytes(c.budgetMiB * kMiB, c.processors, 4096, 2 * kMiB), c.stretchKiB * 1024);
    }
}

// What a worker's word makes lazily freeable: the stretch it has just
// finished, counted once, and the stretch before advised again.
TEST(LazyFreeRange, AdvisesTheStretchJustWrittenAndTheOneBefore) {
    struct Case {
        const char* why;
        std::size_t writtenKiB;
        std::size_t fromKiB;
        std::size_t toKiB;
        std::size_t newKiB;
    };
    constexpr std::size_t kStretchKiB = 2048;
    const Case cases[] = {
        {"the first stretch: nothing before it", 2048, 0, 2048, 2048},
        {"the second: the first once more", 4096, 0, 4096, 2048},
        {"the tenth", 20480, 16384, 20480, 2048},
        {"a block's end part-way into a stretch", 20480 + 12, 18432, 20480 + 12, 12},
        {"a block shorter than a stretch", 40, 0, 40, 40},
        {"nothing written", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const platform::LazyFreeRange range = platform::adviceAfterWriting(c.writtenKiB * 1024, kStretchKiB * 1024, 4096);
        EXPECT_EQ(range.fromBytes, c.fromKiB * 1024);
        EXPECT_EQ(range.toBytes, c.toKiB * 1024);
        EXPECT_EQ(range.newBytes, c.newKiB * 1024);
    }
}

}  // namespace
